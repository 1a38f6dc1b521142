/*
 * Shows folders as a lazily filled tree and keeps its tick boxes in step with FSelection. Expand
 * reads a folder's children once and lets the selection tick them. A tick change arrives in
 * ItemChanged, which filters out repeats and quiet changes, passes the rest to the selection and,
 * for a user's tick, has ShowSelection update the other nodes. FQuiet silences ticks written by
 * the dialog itself, while the selection's locks tell how a reported change came about. On first
 * display, FormShow walks to the start folder and may tick it.
 */
#include "ui/TfrmSelector.h"

#include "platform/TFolderReader.h"
#include "ui/UiTexts.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileIconProvider>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

// A folder of the tree: a tree item that is also the selection's view of a folder.
class TShellNode : public QTreeWidgetItem, public TFolderNode {
public:
    TShellNode(TfrmSelector& owner, std::string path, const QString& text, const QIcon& icon)
        : FOwner(owner), FPath(std::move(path)) {
        setText(0, text);
        setIcon(0, icon);
        setToolTip(0, QString::fromStdString(DisplayName(FPath)));
        setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        setCheckState(0, Qt::Unchecked);
        // Whether there are subfolders is found out when the node is first expanded.
        setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    ~TShellNode() override { FOwner.FSelection.Forget(*this); }

    std::string Path() const override { return FPath; }
    TFolderNode* Parent() const override { return dynamic_cast<TShellNode*>(parent()); }
    size_t ChildCount() const override { return size_t(childCount()); }
    TFolderNode* Child(size_t index) const override { return dynamic_cast<TShellNode*>(child(int(index))); }
    bool Ticked() const override { return checkState(0) == Qt::Checked; }
    // Goes out through itemChanged to the selection like a click; ShowTick is the variant that is
    // not reported.
    void SetTicked(bool ticked) override { setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked); }
    void ShowTick(bool ticked) override {
        ++FOwner.FQuiet;
        setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
        // ItemChanged already stores the tick for a node in the tree. A node not yet added sends
        // no signal, so it is stored here as well.
        FLastTick = ticked;
        --FOwner.FQuiet;
    }

    TfrmSelector& FOwner;
    std::string FPath;
    bool FRead = false;      // children read
    bool FLastTick = false;  // the tick last reported, to tell tick changes from others
};

namespace {

QIcon RootIcon(TScanRoot::TKind kind) {
    QFileIconProvider provider;
    switch (kind) {
    case TScanRoot::System:
        return QIcon::fromTheme("drive-harddisk", provider.icon(QAbstractFileIconProvider::Drive));
    case TScanRoot::Home:
        return QIcon::fromTheme("user-home", provider.icon(QAbstractFileIconProvider::Folder));
    case TScanRoot::Removable:
        return QIcon::fromTheme("drive-removable-media", provider.icon(QAbstractFileIconProvider::Drive));
    case TScanRoot::Network:
        return QIcon::fromTheme("folder-remote", provider.icon(QAbstractFileIconProvider::Network));
    case TScanRoot::Volume:
        break;
    }
    return QIcon::fromTheme("drive-harddisk", provider.icon(QAbstractFileIconProvider::Drive));
}

QIcon FolderIcon() {
    static const QIcon icon =
        QIcon::fromTheme("folder", QFileIconProvider().icon(QAbstractFileIconProvider::Folder));
    return icon;
}

std::string Join(const std::string& folder, const std::string& name) {
    // Avoids a double slash under the root: "/" and "mnt" give "/mnt", "/mnt" and "data" give
    // "/mnt/data". The folder must not be empty, as back() needs a character.
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Whether the folder holds a folder, read only until the first one is found, so a node
// shows no expand mark it would lose at the first click. A huge folder with no folder
// among its first entries is taken to have some: the mark then goes at expansion.
bool HasSubfolder(const std::string& path) {
    TFolderReader reader;
    if (!reader.Open(path, false)) return false;
    std::string name;
    TFolderReader::TKind kind;
    for (int read = 0; reader.Next(name, kind); ++read) {
        if (kind == TFolderReader::TKind::Folder) return true;
        // read counts from 0, so the search gives up at the 4097th entry if neither that one nor
        // any before it was a folder.
        if (read == 4096) return true;
    }
    return false;
}

bool SameOrInside(const std::string& path, const std::string& folder) {
    return path == folder || TFolderSelection::IsInside(path, folder);
}

} // namespace

TfrmSelector::TfrmSelector(QWidget* parent, std::vector<TScanRoot> roots) : QDialog(parent) {
    setObjectName("frmSelector");
    setWindowTitle(uitext::SelectorTitle);
    setSizeGripEnabled(true);
    if (roots.empty()) roots = ScanRoots(ParseMountTable(TFolderReader::MountTable()), TFolderReader::HomeFolder());
    FRoots = std::move(roots);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    auto* label = new QLabel(uitext::SelectorLabel, this);
    outer->addWidget(label);
    DirTree = new QTreeWidget(this);
    DirTree->setObjectName("DirTree");
    DirTree->setAccessibleName(uitext::SelectorLabel);
    DirTree->setHeaderHidden(true);
    DirTree->setColumnCount(1);
    DirTree->setUniformRowHeights(true);
    DirTree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    DirTree->header()->setStretchLastSection(false);
    label->setBuddy(DirTree);
    outer->addWidget(DirTree, 1);
    auto* buttons = new QDialogButtonBox(this);
    btnOk = buttons->addButton(QDialogButtonBox::Ok);
    btnCancel = buttons->addButton(QDialogButtonBox::Cancel);
    btnOk->setObjectName("btnOk");
    btnCancel->setObjectName("btnCancel");
    btnOk->setDefault(true);
    outer->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    for (const TScanRoot& root : FRoots) {
        auto* node = new TShellNode(*this, root.Path, QString::fromStdString(root.Name), RootIcon(root.Kind));
        DirTree->addTopLevelItem(node);
    }
    connect(DirTree, &QTreeWidget::itemExpanded, this, &TfrmSelector::Expand);
    connect(DirTree, &QTreeWidget::itemChanged, this, &TfrmSelector::ItemChanged);

    resize(335, 458);
    if (QScreen* screen = parent ? parent->screen() : QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TfrmSelector::~TfrmSelector() {
    // The nodes go with the tree; the selection must not point at them meanwhile.
    DirTree->blockSignals(true);
    // Left to the base class, the tree would be deleted after FSelection is gone, and ~TShellNode
    // would call Forget on a destroyed object.
    DirTree->clear();
}

std::string TfrmSelector::PathOf(const QTreeWidgetItem* item) {
    auto* node = dynamic_cast<const TShellNode*>(item);
    return node ? node->FPath : std::string();
}

// Visits a node before its children and goes through existing nodes only, without reading folders.
// The visit must not delete its node, since the walk goes on to the children.
void TfrmSelector::ForEachNode(const std::function<void(TShellNode*)>& visit) const {
    std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* item) {
        if (auto* node = dynamic_cast<TShellNode*>(item)) visit(node);
        for (int i = 0; i < item->childCount(); ++i) walk(item->child(i));
    };
    for (int i = 0; i < DirTree->topLevelItemCount(); ++i) walk(DirTree->topLevelItem(i));
}

QTreeWidgetItem* TfrmSelector::NodeOf(const std::string& path) const {
    QTreeWidgetItem* found = nullptr;
    ForEachNode([&](TShellNode* node) {
        // With one folder under several top folders, the first node in tree order wins.
        if (!found && node->FPath == path) found = node;
    });
    return found;
}

void TfrmSelector::Expand(QTreeWidgetItem* item) {
    auto* node = dynamic_cast<TShellNode*>(item);
    if (!node || node->FRead) return;
    // Set before the reading, so a later expansion does not add the children twice. A folder that
    // cannot be opened counts as read too and ends up without children.
    node->FRead = true;
    FSelection.NodeExpanding();
    std::vector<std::pair<QString, std::string>> folders; // shown name, name
    {
        TFolderReader reader;
        if (reader.Open(node->FPath, true)) {
            std::string name;
            TFolderReader::TKind kind;
            while (reader.Next(name, kind))
                if (kind == TFolderReader::TKind::Folder)
                    folders.emplace_back(QString::fromStdString(DisplayName(name)), name);
        }
    }
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        // Names equal but for case fall back to the raw name, which keeps the order fixed: "Docs"
        // comes before "docs".
        int c = a.first.compare(b.first, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.second < b.second;
    });
    QList<QTreeWidgetItem*> children;
    ++FQuiet;
    for (const auto& [shown, name] : folders) {
        auto* child = new TShellNode(*this, Join(node->FPath, name), shown, FolderIcon());
        if (!HasSubfolder(child->FPath)) child->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
        children.append(child);
    }
    node->addChildren(children);
    if (children.isEmpty()) node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
    --FQuiet;
    // Comes after addChildren so that the selection can find the children through ChildCount and
    // Child, and after FQuiet has dropped so that ticks it sets are reported.
    FSelection.NodeExpanded(*node);
    // A tick set while expanding was no user's change.
    node->FLastTick = node->Ticked();
}

void TfrmSelector::ItemChanged(QTreeWidgetItem* item, int column) {
    auto* node = dynamic_cast<TShellNode*>(item);
    if (!node || column != 0) return;
    const bool tick = node->Ticked();
    if (tick == node->FLastTick) return; // the text or the icon changed
    // Stored before the quiet test, so a silent change is not mistaken for a fresh tick at the
    // next signal, say for a new icon.
    node->FLastTick = tick;
    if (FQuiet > 0) return;
    // Read before TickChanged runs, so it describes the state in which the change arrived.
    const bool user = (FSelection.Locks() & (TFolderSelection::Expanding | TFolderSelection::Propagating)) == 0;
    FSelection.TickChanged(*node, tick);
    if (user && !(FSelection.Locks() & TFolderSelection::Showing)) ShowSelection();
}

void TfrmSelector::ShowSelection() {
    FSelection.Lock(TFolderSelection::Propagating);
    ForEachNode([&](TShellNode* node) {
        const bool tick = FSelection.IsTicked(node->FPath);
        if (node->Ticked() != tick) node->ShowTick(tick);
    });
    FSelection.Unlock(TFolderSelection::Propagating);
}

QTreeWidgetItem* TfrmSelector::GoToPath(const std::string& path) {
    // Trailing slashes go, except that of the root: "/mnt/data/" becomes "/mnt/data", "/" stays.
    std::string target = path;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    // The top folder that holds the path most closely.
    TShellNode* node = nullptr;
    for (int i = 0; i < DirTree->topLevelItemCount(); ++i) {
        auto* top = dynamic_cast<TShellNode*>(DirTree->topLevelItem(i));
        // With "/" and "/mnt/data" as top folders, "/mnt/data/x" starts from the second, whose
        // path is longer.
        if (top && SameOrInside(target, top->FPath) && (!node || top->FPath.size() > node->FPath.size()))
            node = top;
    }
    while (node && node->FPath != target) {
        DirTree->expandItem(node);
        // Makes sure the children exist even if expandItem sends no signal; when it did, FRead
        // makes this call return at once.
        Expand(node);
        // Going down from "/" to "/mnt/data" takes "/mnt", then "/mnt/data". With no matching
        // child next stays null, which ends the loop and makes the result null.
        TShellNode* next = nullptr;
        for (int i = 0; i < node->childCount() && !next; ++i) {
            auto* c = dynamic_cast<TShellNode*>(node->child(i));
            if (c && SameOrInside(target, c->FPath)) next = c;
        }
        node = next;
    }
    if (node) {
        DirTree->setCurrentItem(node);
        DirTree->scrollToItem(node);
    }
    return node;
}

void TfrmSelector::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Showing the dialog again after hiding keeps the tree and ticks as they are.
    if (FShown) return;
    FShown = true;
    FormShow();
}

void TfrmSelector::FormShow() {
    FSelection.Lock(TFolderSelection::Showing);
    try {
        FStartNode = FStartPath.empty() ? nullptr : GoToPath(FStartPath);
    } catch (...) {
        // Catching everything also makes sure the unlock below is reached.
        FStartNode = nullptr;
    }
    FSelection.Unlock(TFolderSelection::Showing);
    // An existing selection is left alone. The tick comes after the unlock, so that ItemChanged
    // can treat it as a user's and update the other nodes.
    if (auto* start = dynamic_cast<TShellNode*>(FStartNode); start && FSelection.FCheckedItems().empty())
        start->SetTicked(true);
    DirTree->setFocus();
}
