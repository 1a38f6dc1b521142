// The scan dialog's selection without a window: a small tree of folders whose nodes
// report their ticks as the dialog's tree does, driven through the edge cases of the
// exception list.
#include "list/TFolderSelection.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A tree over a fixed list of folders. Children exist only after Expand; a changed tick
// is reported to the selection as the real tree reports it.
class TFakeTree {
public:
    // SetTicked and ShowTick differ in one thing: the first reports a change to the selection, the
    // second only sets the flag. A tick written through ShowTick therefore cannot come back as a
    // new TickChanged.
    struct TNode : TFolderNode {
        TFakeTree* Tree = nullptr;
        std::string FPath;
        // Null for the top node, which ends any walk upwards.
        TNode* FParent = nullptr;
        // Held by pointer so that a node keeps its address while the vector grows: the selection's
        // entries refer to nodes by address.
        std::vector<std::unique_ptr<TNode>> Children;
        bool Tick = false;

        std::string Path() const override { return FPath; }
        TFolderNode* Parent() const override { return FParent; }
        size_t ChildCount() const override { return Children.size(); }
        TFolderNode* Child(size_t i) const override { return Children[i].get(); }
        bool Ticked() const override { return Tick; }
        void SetTicked(bool t) override {
            // Clicking a node that already shows the wanted tick reaches the selection as no event
            // at all. The flag is set before the report, so Ticked() already gives the new state
            // inside TickChanged, and setting the same value again from there ends here.
            if (Tick == t) return;
            Tick = t;
            Tree->Selection.TickChanged(*this, t);
        }
        void ShowTick(bool t) override { Tick = t; }
    };

    // folders: every folder of the tree, parents before children; the first is the top.
    explicit TFakeTree(std::vector<std::string> folders) : FFolders(std::move(folders)) {
        // The nodes reach the selection through this pointer, so it has to be set before the first
        // click. The path comes from FFolders because the parameter has been moved from, and the
        // list must hold at least one folder.
        Top.Tree = this;
        Top.FPath = FFolders.front();
    }

    // Finds only nodes created so far: a folder whose parent was not expanded fails the test. The
    // failure does not stop the test, so callers must handle the null that follows.
    TNode* Node(const std::string& path) {
        std::function<TNode*(TNode&)> find = [&](TNode& n) -> TNode* {
            if (n.FPath == path) return &n;
            for (auto& c : n.Children)
                if (TNode* f = find(*c)) return f;
            return nullptr;
        };
        TNode* found = find(Top);
        if (!found) ADD_FAILURE() << "no node for " << path;
        return found;
    }
    // Creates the node's children (once) as the tree does on expanding.
    void Expand(const std::string& path) {
        TNode* n = Node(path);
        // Leaves before NodeExpanding, so a repeated call never announces an expansion that
        // NodeExpanded does not close.
        if (!n || !n->Children.empty()) return;
        Selection.NodeExpanding();
        for (const std::string& f : FFolders) {
            // IsInside accepts folders at any depth; the next line reduces them to direct
            // children.
            if (!TFolderSelection::IsInside(f, n->FPath)) continue;
            // The search starts behind the separator that follows the parent's path. For "/data"
            // it starts at 6: "/data/a" has no further slash and is taken, "/data/a/x" has one at
            // 7 and is skipped. The top "/" already ends in its separator, so there the search
            // starts at 1.
            if (f.find('/', n->FPath.size() + (n->FPath == "/" ? 0 : 1)) != std::string::npos) continue;
            auto c = std::make_unique<TNode>();
            c->Tree = this;
            c->FPath = f;
            c->FParent = n;
            n->Children.push_back(std::move(c));
        }
        // Called only once all children are in place, because the selection sets their ticks from
        // its entries here.
        Selection.NodeExpanded(*n);
    }
    // Drops the node's children, as a collapsed and re-read branch does.
    void Drop(const std::string& path) {
        TNode* n = Node(path);
        if (!n) return;
        // Goes through the branch from the deepest nodes up and must finish before the children
        // are cleared; otherwise the entries would keep pointers to destroyed nodes. The dropped
        // folder's own node stays and is not forgotten, and a later Expand fills it again.
        std::function<void(TNode&)> forget = [&](TNode& x) {
            for (auto& c : x.Children) forget(*c);
            Selection.Forget(x);
        };
        for (auto& c : n->Children) forget(*c);
        n->Children.clear();
    }
    void Click(const std::string& path, bool tick) {
        if (TNode* n = Node(path)) n->SetTicked(tick);
    }

    TFolderSelection Selection;
    TNode Top;

private:
    std::vector<std::string> FFolders;
};

// "/data/a", "/data/ab" and "/data/abc" begin alike but lie side by side, so a comparison by mere
// prefix would mix them up.
const std::vector<std::string> Folders = {"/",        "/data",      "/data/a",    "/data/a/x", "/data/a/y",
                                          "/data/ab", "/data/abc",  "/data/b",    "/home",     "/home/u"};

// Writes each entry as a sign, the path and a blank, so a nonempty expected text ends in a blank.
// The entries come in path order, not click order: "/data/abc" ticked before "/data/ab" still
// gives "+/data/ab +/data/abc ".
std::string Entries(const TFolderSelection& s) {
    std::string out;
    for (const auto& [path, item] : s.FCheckedItems()) out += (item.Checked ? "+" : "-") + path + " ";
    return out;
}

struct TStep {
    enum { Expand, Tick, Untick, Drop } Kind;
    std::string Path;
};

struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
    std::string Entries;                      // the exception list afterwards
    // Each folder named here must have a node by the end of the steps, or Node fails the test.
    std::map<std::string, bool> TicksShown;   // nodes and their ticks afterwards
    // Asked by path, so it may name folders that were never expanded, as "/data/a/x" in the first
    // case.
    std::map<std::string, bool> Rule;         // IsTicked for folders
};

} // namespace

TEST(FolderSelection, EdgeCases) {
    // An entry is kept only where a folder differs from what it would inherit. With "+/ -/data/a
    // +/data/a/x ", unticking the top also removes "-/data/a", which has no ticked folder above it
    // any more, while "+/data/a/x" still differs and stays.
    const TCase cases[] = {
        {"a top ticked and one folder unticked: everything but that folder and its inside",
         {{TStep::Expand, "/"}, {TStep::Tick, "/"}, {TStep::Expand, "/data"}, {TStep::Untick, "/data/a"}},
         "+/ -/data/a ",
         {{"/data", true}, {"/data/a", false}, {"/data/ab", true}, {"/home", true}},
         {{"/data/a/x", false}, {"/data/abc", true}, {"/home/u", true}, {"/data/a", false}}},
        {"a subfolder of the unticked folder ticked again comes back alone",
         {{TStep::Expand, "/"}, {TStep::Tick, "/"}, {TStep::Expand, "/data"}, {TStep::Untick, "/data/a"},
          {TStep::Expand, "/data/a"}, {TStep::Tick, "/data/a/x"}},
         "+/ -/data/a +/data/a/x ",
         {{"/data/a", false}, {"/data/a/x", true}, {"/data/a/y", false}},
         {{"/data/a/x", true}, {"/data/a/y", false}, {"/data/a", false}}},
        {"a sibling with a longer name of the same beginning keeps its entry",
         {{TStep::Expand, "/"}, {TStep::Expand, "/data"}, {TStep::Tick, "/data/abc"}, {TStep::Tick, "/data/ab"}},
         "+/data/ab +/data/abc ",
         {{"/data/ab", true}, {"/data/abc", true}, {"/data/a", false}},
         {{"/data/abc", true}, {"/data/ab", true}, {"/data/a", false}}},
        {"the sibling's entry stays also when the shorter one is unticked",
         {{TStep::Expand, "/"}, {TStep::Expand, "/data"}, {TStep::Tick, "/data/abc"}, {TStep::Tick, "/data/ab"},
          {TStep::Untick, "/data/ab"}},
         "+/data/abc ",
         {{"/data/ab", false}, {"/data/abc", true}},
         {{"/data/abc", true}, {"/data/ab", false}}},
        {"unticking a folder without a ticked folder above removes its entry",
         {{TStep::Expand, "/"}, {TStep::Expand, "/data"}, {TStep::Tick, "/data/a"}, {TStep::Untick, "/data/a"}},
         "",
         {{"/data/a", false}},
         {{"/data/a", false}, {"/data/a/x", false}}},
        {"a tick inside a ticked folder adds nothing; unticking it again and ticking it back leaves no trace",
         {{TStep::Expand, "/"}, {TStep::Expand, "/data"}, {TStep::Tick, "/data"}, {TStep::Expand, "/data/a"},
          {TStep::Untick, "/data/a/x"}, {TStep::Tick, "/data/a/x"}},
         "+/data ",
         {{"/data/a/x", true}, {"/data/a", true}},
         {{"/data/a/y", true}}},
        {"expanding a ticked folder shows its new children ticked but for their own unticked entries",
         {{TStep::Expand, "/"}, {TStep::Expand, "/data"}, {TStep::Tick, "/data"}, {TStep::Expand, "/data/a"},
          {TStep::Untick, "/data/a/y"}, {TStep::Drop, "/data"}, {TStep::Expand, "/data"},
          {TStep::Expand, "/data/a"}},
         "+/data -/data/a/y ",
         {{"/data/a", true}, {"/data/ab", true}, {"/data/a/x", true}, {"/data/a/y", false}},
         {{"/data/a/y", false}, {"/data/a/x", true}}},
        {"ticking a folder removes the ticked entries inside it",
         {{TStep::Expand, "/"}, {TStep::Expand, "/data"}, {TStep::Tick, "/data/a"}, {TStep::Tick, "/data/b"},
          {TStep::Tick, "/data"}},
         "+/data ",
         {{"/data/a", true}, {"/data/b", true}},
         {{"/data/b", true}, {"/home", false}}},
        {"unticking the top keeps a tick given inside an unticked folder",
         {{TStep::Expand, "/"}, {TStep::Tick, "/"}, {TStep::Expand, "/data"}, {TStep::Untick, "/data/a"},
          {TStep::Expand, "/data/a"}, {TStep::Tick, "/data/a/x"}, {TStep::Untick, "/"}},
         "+/data/a/x ",
         {{"/data", false}, {"/home", false}},
         {{"/data/a/x", true}, {"/data/a/y", false}, {"/data", false}}},
        {"a folder unticked and ticked again under a ticked top returns to no entry",
         {{TStep::Expand, "/"}, {TStep::Tick, "/"}, {TStep::Untick, "/home"}, {TStep::Tick, "/home"}},
         "+/ ",
         {{"/home", true}},
         {{"/home/u", true}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new tree for each case, so no entry or tick carries over from the one before.
        TFakeTree tree(Folders);
        for (const TStep& s : c.Steps) {
            switch (s.Kind) {
            case TStep::Expand: tree.Expand(s.Path); break;
            case TStep::Tick: tree.Click(s.Path, true); break;
            case TStep::Untick: tree.Click(s.Path, false); break;
            case TStep::Drop: tree.Drop(s.Path); break;
            }
        }
        EXPECT_EQ(Entries(tree.Selection), c.Entries);
        for (const auto& [path, tick] : c.TicksShown)
            if (auto* n = tree.Node(path)) EXPECT_EQ(n->Tick, tick) << path;
        for (const auto& [path, tick] : c.Rule) EXPECT_EQ(tree.Selection.IsTicked(path), tick) << path;
        // A lock left behind by an expansion would show here.
        EXPECT_EQ(tree.Selection.Locks(), 0);
        // Every entry of a node the tree still has points at that node.
        for (const auto& [path, item] : tree.Selection.FCheckedItems())
            if (item.Node) EXPECT_EQ(item.Node->Path(), path);
    }
}

TEST(FolderSelection, SplitGivesTheScansFoldersAndItsExclusions) {
    TFakeTree tree(Folders);
    tree.Expand("/");
    tree.Click("/", true);
    tree.Expand("/data");
    tree.Click("/data/a", false);
    tree.Expand("/data/a");
    tree.Click("/data/a/x", true);
    std::vector<std::string> included, excluded;
    // The three entries are "+/", "-/data/a" and "+/data/a/x". The last becomes a folder to scan
    // of its own, because the exclusion of "/data/a" would otherwise take it out of the scan of
    // "/".
    tree.Selection.Split(included, excluded);
    EXPECT_EQ(included, (std::vector<std::string>{"/", "/data/a/x"}));
    EXPECT_EQ(excluded, (std::vector<std::string>{"/data/a"}));
}

// A folder is not inside itself, and nothing is inside an empty path. "/database" begins with
// "/data" but no separator follows, and "/Data/a" differs in case, so neither counts as inside
// "/data".
TEST(FolderSelection, InsideComparesWholeNamesExactly) {
    struct {
        const char* Inner;
        const char* Outer;
        bool Inside;
    } rows[] = {{"/data/a", "/data", true},  {"/data", "/data", false},    {"/database", "/data", false},
                {"/a", "/", true},           {"/", "/", false},            {"/Data/a", "/data", false},
                {"/data/a/b", "/data", true}, {"/data", "/data/a", false}, {"/x", "", false}};
    for (const auto& r : rows) EXPECT_EQ(TFolderSelection::IsInside(r.Inner, r.Outer), r.Inside) << r.Inner << " in " << r.Outer;
}

TEST(FolderSelection, ShowingRecordsNodesButChangesNoEntries) {
    TFakeTree tree(Folders);
    tree.Expand("/");
    tree.Selection.Lock(TFolderSelection::Showing);
    // The node's tick changes and is reported as usual; only the lock keeps it out of the list.
    tree.Click("/data", true);
    tree.Selection.Unlock(TFolderSelection::Showing);
    EXPECT_EQ(Entries(tree.Selection), "");
    // With the lock gone "/home" is entered alone: the tick of "/data" is not made up for
    // afterwards.
    tree.Click("/home", true);
    EXPECT_EQ(Entries(tree.Selection), "+/home ");
}
