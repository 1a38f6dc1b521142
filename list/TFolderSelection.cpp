/*
 * Keeps the ticks of a folder tree as a map from path to flag. TickChanged hands a reported tick
 * down to the nodes that exist and then updates FItems; NodeExpanded goes the other way and gives
 * new nodes their ticks from the entries. SetTicked reports back into TickChanged, so FLocks marks
 * the phases in which such reports must not reach the map. The tree has to call NodeExpanded after
 * NodeExpanding, or later clicks stay ignored.
 */
#include "list/TFolderSelection.h"

namespace {

// The empty string ends a walk upwards: /a/b gives /a, then /, then nothing. A name without a
// slash gives nothing at once.
std::string ParentPath(const std::string& path) {
    if (path.empty() || path == "/") return std::string();
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

bool TFolderSelection::IsInside(const std::string& inner, const std::string& outer) {
    if (outer.empty() || inner.size() <= outer.size()) return false;
    if (inner.compare(0, outer.size(), outer) != 0) return false;
    // A slash must follow the prefix, so /ab is not inside /a; an outer of / already ends in one.
    return outer.back() == '/' || inner[outer.size()] == '/';
}

// Starts at the parent, so an entry for path itself is not returned. One lookup per level finds
// the nearest entry without scanning the map.
std::map<std::string, TCheckedItem>::const_iterator
TFolderSelection::ListedAncestor(const std::string& path) const {
    for (std::string p = ParentPath(path); !p.empty(); p = ParentPath(p)) {
        auto it = FItems.find(p);
        if (it != FItems.end()) return it;
    }
    return FItems.end();
}

std::map<std::string, TCheckedItem>::iterator TFolderSelection::ListedAncestor(const std::string& path) {
    for (std::string p = ParentPath(path); !p.empty(); p = ParentPath(p)) {
        auto it = FItems.find(p);
        if (it != FItems.end()) return it;
    }
    return FItems.end();
}

bool TFolderSelection::IsTicked(const std::string& path) const {
    auto own = FItems.find(path);
    if (own != FItems.end()) return own->second.Checked;
    auto up = ListedAncestor(path);
    return up != FItems.end() && up->second.Checked;
}

void TFolderSelection::Split(std::vector<std::string>& included, std::vector<std::string>& excluded) const {
    included.clear();
    excluded.clear();
    for (const auto& [path, item] : FItems) (item.Checked ? included : excluded).push_back(path);
}

void TFolderSelection::PropagateToChildren(TFolderNode& node, bool tick) {
    for (size_t i = 0; i < node.ChildCount(); ++i) {
        TFolderNode* child = node.Child(i);
        if (!child) continue;
        // A child that already agrees is not set again, but its own children are still visited, as
        // they may differ.
        if (child->Ticked() != tick) child->SetTicked(tick);
        if (child->ChildCount() > 0) PropagateToChildren(*child, tick);
    }
}

void TFolderSelection::TickChanged(TFolderNode& node, bool tick) {
    if (FLocks & (Expanding | Propagating)) return;
    if (node.ChildCount() > 0) {
        Lock(Propagating);
        try {
            PropagateToChildren(node, tick);
        } catch (...) {
            Unlock(Propagating);
            throw;
        }
        Unlock(Propagating);
    }
    const std::string path = node.Path();
    auto own = FItems.find(path);
    if (own != FItems.end() && !own->second.Node) own->second.Node = &node;
    // Under Showing, the nodes below have followed the tick, but the ticks in the map stay as they
    // are.
    if (FLocks & Showing) return;

    auto ancestor = FItems.empty() ? FItems.end() : ListedAncestor(path);
    const bool hasAncestor = ancestor != FItems.end();
    const bool inherited = hasAncestor ? ancestor->second.Checked : node.Ticked();
    // With /a ticked, unticking /a/b adds an unticked entry; ticking it again erases that entry,
    // since /a supplies the same tick.
    if (hasAncestor && own != FItems.end() && inherited == tick) {
        FItems.erase(own);
        own = FItems.end();
    } else if (!hasAncestor || inherited != tick) {
        if (own == FItems.end())
            own = FItems.emplace(path, TCheckedItem(node.Ticked(), &node)).first;
        else
            own->second.Checked = node.Ticked();
    }
    // With no entry above, having no entry already means unticked, so one just stored as unticked
    // is dropped again.
    if (!hasAncestor && own != FItems.end() && !node.Ticked()) {
        FItems.erase(own);
        own = FItems.end();
    }
    // Entries below the node that now say what they would take from it anyway go.
    for (auto it = FItems.begin(); it != FItems.end();) {
        if (it->second.Node != &node && IsInside(it->first, path) && it->second.Checked == tick)
            it = FItems.erase(it);
        else
            ++it;
    }
}

void TFolderSelection::NodeExpanded(TFolderNode& node) {
    try {
        if (node.ChildCount() > 0) {
            auto own = FItems.find(node.Path());
            if (own != FItems.end()) {
                if (!own->second.Node) own->second.Node = &node;
                // SetTicked reports to TickChanged, which ignores it while Expanding is still set.
                if (own->second.Checked != node.Ticked()) node.SetTicked(own->second.Checked);
            }
            for (size_t i = 0; i < node.ChildCount(); ++i) {
                TFolderNode* child = node.Child(i);
                if (!child) continue;
                auto entry = FItems.find(child->Path());
                if (entry != FItems.end()) {
                    if (!entry->second.Node) entry->second.Node = child;
                    child->ShowTick(entry->second.Checked);
                } else {
                    child->ShowTick(node.Ticked());
                }
            }
        }
    } catch (...) {
        Unlock(Expanding);
        throw;
    }
    Unlock(Expanding);
}

// Compares addresses, because several nodes can share a path and the entry may point at another
// one. The entry keeps its tick, and TickChanged or NodeExpanded can fill in a node later.
void TFolderSelection::Forget(const TFolderNode& node) {
    for (auto& [path, item] : FItems)
        if (item.Node == &node) item.Node = nullptr;
}
