// "Scan for backup files...": the folder tree with its ticks, and the scan it starts, on
// the real dialog and window; the dialog is answered through the dialog hook.
#include "UiTestSupport.h"

#include "core/TInstallPaths.h"
#include "list/TBackupFileList.h"
#include "platform/TFolderReader.h"
#include "support/TTestInstall.h"
#include "ui/TBackupListModel.h"
#include "ui/TDialogHook.h"
#include "ui/TProgressWindow.h"
#include "ui/TQtUI.h"
#include "ui/TfrmDBMMainForm.h"
#include "ui/TfrmSelector.h"

#include <QAction>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Flattens the checked items into one comparable string: "+" for a ticked entry, "-" for an
// unticked one, each path followed by a space. A ticked "/t" with "/t/a" unticked gives "+/t -/t/a
// ". The order is that of FCheckedItems, so the expected texts depend on it.
std::string Entries(const TFolderSelection& s) {
    std::string out;
    for (const auto& [path, item] : s.FCheckedItems()) out += (item.Checked ? "+" : "-") + path + " ";
    return out;
}

std::vector<std::string> ChildTexts(QTreeWidgetItem* item) {
    std::vector<std::string> out;
    for (int i = 0; i < item->childCount(); ++i) out.push_back(item->child(i)->text(0).toStdString());
    return out;
}

// A null item counts as unticked, as does a partly checked one, so a missing node fails an
// expectation instead of being dereferenced.
bool Ticked(QTreeWidgetItem* item) { return item && item->checkState(0) == Qt::Checked; }

class ScanDialogTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so for the first test the application comes after
    // inst and ui, but still before a test body makes a widget.
    ScanDialogTest() { TestApp(); }
    TTestInstall inst;
    TQtUI ui;
};

} // namespace

TEST_F(ScanDialogTest, TreeShowsFoldersTicksTheStartAndKeepsTheSelection) {
    const std::string tree = inst.Path("tree");
    // create_directories also makes the tree folder itself. "B2" beside "b" shows whether sorting
    // ignores case, and only "a" gets subfolders, which the expand marks need.
    for (const char* f : {"b", "a/x", "a/y", ".hidden", "B2", "new\nline"}) fs::create_directories(tree + "/" + f);
    WriteTextFile(tree + "/file.qkp", "a file, not a folder");
    fs::create_directory_symlink(tree + "/a", tree + "/link");
    // "/" has to stay the first root, because the walk further down takes topLevelItem(0) as the
    // system root.
    TfrmSelector dialog(nullptr, {{"/", "/", TScanRoot::System}, {tree, "tree", TScanRoot::Volume}});
    dialog.FStartPath = tree;
    std::string atStart, afterUntick, underSlash, marks;
    std::vector<std::string> children;
    bool childTicked = false, startTicked = false, slashCopyTicked = false, slashCopyOfAUnticked = false;
    TDialogScript script;
    script.Then([&](QDialog* d) {
        auto* sel = qobject_cast<TfrmSelector*>(d);
        // Rejecting makes Exec return something other than Accepted, so a wrong dialog fails the
        // test instead of waiting for a user.
        if (!sel) return d->reject();
        atStart = Entries(sel->Selection());
        startTicked = Ticked(sel->FStartNode);
        // Expanded before the children are listed and "a" is looked up, since folders are read as
        // the tree opens.
        sel->DirTree->expandItem(sel->FStartNode);
        children = ChildTexts(sel->FStartNode);
        childTicked = Ticked(sel->NodeOf(tree + "/a"));
        // Only a folder that holds folders offers to expand.
        marks = std::string(sel->NodeOf(tree + "/a")->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator ? "a+" : "a-") +
                (sel->NodeOf(tree + "/b")->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator ? "b+" : "b-");
        // Unticking below a ticked folder keeps the parent's entry and adds an exception: "+tree"
        // becomes "+tree -tree/a".
        sel->NodeOf(tree + "/a")->setCheckState(0, Qt::Unchecked);
        afterUntick = Entries(sel->Selection());
        // The same folders below "/": read there, they show the selection's ticks too.
        QTreeWidgetItem* node = sel->DirTree->topLevelItem(0);
        std::string path = "/";
        // relative_path drops the leading slash, so "/tmp/x/tree" yields "tmp", "x", "tree" and
        // path grows to "/tmp", "/tmp/x" and so on. The special case for "/" avoids "//tmp", which
        // would match no node.
        for (const auto& part : fs::path(tree).relative_path()) {
            sel->DirTree->expandItem(node);
            path = path == "/" ? "/" + part.string() : path + "/" + part.string();
            QTreeWidgetItem* next = nullptr;
            for (int i = 0; i < node->childCount(); ++i)
                if (TfrmSelector::PathOf(node->child(i)) == path) next = node->child(i);
            if (!next) return d->reject();
            node = next;
        }
        sel->DirTree->expandItem(node);
        slashCopyTicked = Ticked(node);
        // The flag starts false and is set only when the copy of "a" is found and unticked, so a
        // missing node fails the test too.
        for (int i = 0; i < node->childCount(); ++i)
            if (TfrmSelector::PathOf(node->child(i)) == tree + "/a") slashCopyOfAUnticked = !Ticked(node->child(i));
        sel->btnOk->click();
    });
    // Asserted, not expected: the captured values mean something only if the step ran through to
    // OK. The dialog object lives on after Exec, so its selection can still be split below.
    ASSERT_EQ(TDialogHook::Exec(dialog), QDialog::Accepted);
    EXPECT_TRUE(script.Unexpected.empty());
    EXPECT_EQ(atStart, "+" + tree + " ");
    EXPECT_TRUE(startTicked);
    // Folders only, hidden ones too, names sorted without regard to case, links left out,
    // a line break shown as "?".
    EXPECT_EQ(children, (std::vector<std::string>{".hidden", "a", "b", "B2", "new?line"}));
    EXPECT_TRUE(childTicked);
    EXPECT_EQ(marks, "a+b-");
    EXPECT_EQ(afterUntick, "+" + tree + " -" + tree + "/a ");
    EXPECT_TRUE(slashCopyTicked);
    EXPECT_TRUE(slashCopyOfAUnticked);
    std::vector<std::string> included, excluded;
    dialog.Selection().Split(included, excluded);
    EXPECT_EQ(included, (std::vector<std::string>{tree}));
    EXPECT_EQ(excluded, (std::vector<std::string>{tree + "/a"}));
}

TEST_F(ScanDialogTest, CancelFromTheProgressWindowKeepsTheArchivesFound) {
    const std::string tree = inst.Path("scan");
    // One archive in each of eight folders, "f0/s0.QKP" to "f7/s7.QKP", leaves plenty to find when
    // the scan is cancelled at two.
    for (int i = 0; i < 8; ++i) CopySampleArchive(tree + "/f" + std::to_string(i) + "/s" + std::to_string(i) + ".QKP");
    // Declared before the window, so the window is destroyed first and the hook still answers
    // while that happens.
    TDialogScript script;
    TfrmDBMMainForm w;
    ui.SetOwner(&w);
    w.show();
    ASSERT_EQ(w.List().Count(), 0u);
    std::string startPath, shownAtCancel;
    bool startTicked = false;
    int cancels = 0;
    // Polls from the event loop: with no progress window yet, or a count other than 2, it posts
    // itself again with a zero timer. After the click, cancels is 1 and nothing is posted any
    // more. The lambda holds references to locals, so it must not run once the test body has
    // ended.
    std::function<void()> pressCancel = [&] {
        TProgressWindow* p = ui.CurrentProgressWindow();
        if (p && p->CancelButton() && p->Text().contains("Archives found: 2")) {
            ++cancels;
            shownAtCancel = p->Text().toStdString();
            p->CancelButton()->click();
        } else if (cancels == 0) {
            QTimer::singleShot(0, &w, pressCancel);
        }
    };
    script.Then([&](QDialog* d) {
        auto* sel = qobject_cast<TfrmSelector*>(d);
        if (!sel) return d->reject();
        startPath = sel->FStartNode ? TfrmSelector::PathOf(sel->FStartNode) : "";
        startTicked = Ticked(sel->FStartNode);
        // Not the whole disk: only the prepared tree.
        if (sel->FStartNode) sel->FStartNode->setCheckState(0, Qt::Unchecked);
        QTreeWidgetItem* node = sel->GoToPath(tree);
        if (!node) return d->reject();
        node->setCheckState(0, Qt::Checked);
        // Queued before OK is pressed, because trigger() returns only when the scan is over and a
        // later start would find nothing to cancel.
        QTimer::singleShot(0, &w, pressCancel);
        sel->btnOk->click();
    });
    w.aScanForFiles->trigger();

    // The streamed front() is evaluated only when the expectation fails, so it is not called on an
    // empty vector.
    EXPECT_TRUE(script.Unexpected.empty()) << script.Unexpected.front();
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(startPath, TFolderReader::MountPointOf(w.List().BackupFolder()));
    EXPECT_TRUE(startTicked);
    EXPECT_EQ(cancels, 1);
    EXPECT_NE(shownAtCancel.find("Scaning for files...\n"), std::string::npos) << shownAtCancel;
    // The second archive lies in "f1", so that is the folder on show when the count reaches 2.
    EXPECT_NE(shownAtCancel.find(tree + "/f1"), std::string::npos) << shownAtCancel;
    // Asserted because the loop below reads rows 0 and 1, which must be "f0/s0.QKP" and
    // "f1/s1.QKP".
    ASSERT_EQ(w.List().Count(), 2u);
    for (size_t r = 0; r < 2; ++r) {
        EXPECT_EQ(w.List().FileName(r), tree + "/f" + std::to_string(r) + "/s" + std::to_string(r) + ".QKP");
        EXPECT_TRUE(w.List().IsParked(r));
        EXPECT_FALSE(w.List().HasError(r));
    }
    EXPECT_EQ(w.Model()->rowCount(), 2);
    EXPECT_FALSE(w.Busy());
    EXPECT_EQ(ui.CurrentProgressWindow(), nullptr);
    EXPECT_FALSE(w.TotalText().isEmpty());
    // The list was stored with what was found.
    TBackupFileList stored;
    // A separate list reads the file from disk, so rows held only in the window's memory would not
    // pass.
    stored.LoadFileList(TBackupFileList::ListFilePath());
    EXPECT_EQ(stored.Count(), 2u);
}

TEST_F(ScanDialogTest, CancelInTheDialogScansNothing) {
    const std::string tree = inst.Path("scan");
    // With an archive in the ticked folder, an empty list afterwards shows that no scan ran, not
    // that there was nothing to find.
    CopySampleArchive(tree + "/a.qkp");
    TDialogScript script;
    TfrmDBMMainForm w;
    ui.SetOwner(&w);
    script.Then([&](QDialog* d) {
        auto* sel = qobject_cast<TfrmSelector*>(d);
        if (!sel) return d->reject();
        sel->GoToPath(tree)->setCheckState(0, Qt::Checked);
        sel->btnCancel->click();
    });
    w.aScanForFiles->trigger();
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(w.List().Count(), 0u);
    EXPECT_EQ(ui.CurrentProgressWindow(), nullptr);
}
