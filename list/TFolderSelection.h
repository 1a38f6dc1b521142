#pragma once

#include <map>
#include <string>
#include <vector>

// A folder as the scan dialog's tree shows it. The tree owns its nodes; the selection
// only points at the ones that exist and is told (Forget) before a node goes.
class TFolderNode {
public:
    virtual ~TFolderNode() = default;
    // The folder's path: "/" for the root folder, otherwise without a trailing "/".
    virtual std::string Path() const = 0;
    virtual TFolderNode* Parent() const = 0;
    // The children the tree has created so far (none before the node was first expanded).
    virtual size_t ChildCount() const = 0;
    virtual TFolderNode* Child(size_t index) const = 0;
    virtual bool Ticked() const = 0;
    // Sets the tick as the user would: the tree reports the change to TickChanged.
    virtual void SetTicked(bool ticked) = 0;
    // Shows the tick without reporting a change.
    virtual void ShowTick(bool ticked) = 0;
};

// One entry of the selection: a folder whose tick differs from what it takes from its
// nearest listed ancestor, and its node while the tree has one.
struct TCheckedItem {
    TCheckedItem() = default;
    explicit TCheckedItem(bool checked) : Checked(checked) {}
    TCheckedItem(bool checked, TFolderNode* node) : Checked(checked), Node(node) {}
    bool Checked = false;
    TFolderNode* Node = nullptr;
};

// The selection of the scan dialog: a sorted list of exceptions instead of one flag per
// folder, so a tick on a whole disk costs one entry however many folders lie below it.
// A folder is ticked when its entry says so; otherwise it takes the tick of the nearest
// folder above it that has an entry; without one it is not ticked. The tick handler keeps
// the list minimal: an unticked entry never stands without a ticked entry above it, and
// no entry repeats the tick of the nearest entry above it.
//
// Paths are compared exactly, as the file system names them. "Above" is decided by the
// paths, not by the tree's nodes, because one folder can appear under several roots of the
// tree (the home folder is also below "/").
class TFolderSelection {
public:
    enum TLock { Expanding = 1, Propagating = 2, Showing = 4 };

    // The entries by path, in path order.
    const std::map<std::string, TCheckedItem>& FCheckedItems() const { return FItems; }
    int Locks() const { return FLocks; }
    void Lock(TLock lock) { FLocks |= lock; }
    void Unlock(TLock lock) { FLocks &= ~lock; }

    // The tree reports that the tick of node became tick (the user's click, or
    // SetTicked). Ignored while the tree is expanding or this class propagates a tick.
    void TickChanged(TFolderNode& node, bool tick);
    // The tree is about to create the children of a node (ticks set meanwhile are ignored).
    void NodeExpanding() { Lock(Expanding); }
    // The tree has created the children of node: they get their ticks from the selection.
    void NodeExpanded(TFolderNode& node);
    // The node is about to be destroyed: no entry keeps pointing at it.
    void Forget(const TFolderNode& node);

    // The selection rule for one path.
    bool IsTicked(const std::string& path) const;
    // The ticked entries (the folders a scan starts in) and the unticked ones (the folders
    // it leaves out), both in path order.
    void Split(std::vector<std::string>& included, std::vector<std::string>& excluded) const;

    // Whether inner lies inside the folder outer (not outer itself).
    static bool IsInside(const std::string& inner, const std::string& outer);

private:
    void PropagateToChildren(TFolderNode& node, bool tick);
    // The nearest listed folder above path; end() when there is none.
    std::map<std::string, TCheckedItem>::iterator ListedAncestor(const std::string& path);
    std::map<std::string, TCheckedItem>::const_iterator ListedAncestor(const std::string& path) const;

    std::map<std::string, TCheckedItem> FItems;
    int FLocks = 0;
};
