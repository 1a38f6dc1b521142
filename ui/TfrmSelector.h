#pragma once

#include "list/TFolderSelection.h"
#include "list/TScanRoots.h"

#include <QDialog>

#include <functional>

#include <string>
#include <vector>

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class TShellNode;

// The dialog of "Scan for backup files...": a tree of folders with tick boxes. The
// top folders are "/", the home folder and the mounted volumes (ScanRoots); a folder's
// children are read when it is first expanded, folders only, hidden ones too, in name
// order. The ticks are TFolderSelection's: the tree shows them and reports the user's
// changes to it, and the selection gives freshly read children their ticks.
class TfrmSelector : public QDialog {
    Q_OBJECT
public:
    // roots: the top folders; empty takes ScanRoots of this system's mounts.
    explicit TfrmSelector(QWidget* parent = nullptr, std::vector<TScanRoot> roots = {});
    ~TfrmSelector() override;

    // The folder to open and tick when the dialog shows (set before showing it).
    std::string FStartPath;
    TFolderSelection& Selection() { return FSelection; }
    const std::vector<TScanRoot>& Roots() const { return FRoots; }

    // Opens the tree at the folder (reading every folder on the way) and makes its node
    // the current one; null when the path lies under no top folder or does not exist.
    QTreeWidgetItem* GoToPath(const std::string& path);
    // The node of a folder the tree has read, null when there is none.
    QTreeWidgetItem* NodeOf(const std::string& path) const;
    // The folder of a node.
    static std::string PathOf(const QTreeWidgetItem* item);

    QTreeWidget* DirTree = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
    QTreeWidgetItem* FStartNode = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend class TShellNode;
    void FormShow();
    void Expand(QTreeWidgetItem* item);
    void ItemChanged(QTreeWidgetItem* item, int column);
    // Shows on every node the tick the selection gives its folder (one folder can have
    // nodes under several top folders).
    void ShowSelection();
    void ForEachNode(const std::function<void(TShellNode*)>& visit) const;

    TFolderSelection FSelection;
    std::vector<TScanRoot> FRoots;
    bool FShown = false;
    int FQuiet = 0; // ticks set while this is > 0 are not reported
};
