#pragma once

#include "core/TOperationHost.h"
#include "list/TBackupFileList.h"

#include <QMainWindow>

#include <functional>
#include <string>

class QAction;
class QLabel;
class QPlainTextEdit;
class QSplitter;
class QTableView;
class QToolButton;
class TBackupListModel;

// The main window: the toolbar with the operations, the grid over the backup list, and
// the log pane. It is the host of the operations it runs: their callbacks feed the log
// pane and the progress window, and its Cancel sets the abort flag the callbacks return.
// Operations run on the main thread; the window stays responsive because every callback
// processes pending events, so actions and the grid are disabled and closing is refused
// while one runs (FBusy).
class TfrmDBMMainForm : public QMainWindow, public TOperationHost {
    Q_OBJECT
public:
    // loadList: load the stored list (or scan at the first start) and run the start-up
    // pass, as the window's creation does.
    explicit TfrmDBMMainForm(bool loadList = true, QWidget* parent = nullptr);
    ~TfrmDBMMainForm() override;

    TBackupFileList& List() { return FList; }
    TBackupListModel* Model() const { return FModel; }
    bool Busy() const { return FBusy; }
    bool LogShown() const { return FLogShown; }
    QString TotalText() const;

    // The operations and list actions (what the toolbar and menus trigger).
    void aBackupExecute();
    void aValidateExecute();
    void aRestoreExecute();
    void aCheckBackupExecute();
    void aRestoreEmptyExecute();
    void aScanForFilesExecute();
    void aRefreshAllExecute();
    void aRefreshFileExecute();
    void aRemoveFileExecute();
    void aRemoveInvalidExecute();
    void aClearExecute();
    void aShowContentsExecute();
    // The context menu's entries for the current record.
    void DeleteCurrentFile();
    void OpenContainingFolder();
    void CopyCurrentPath();
    void StartRename();
    // Renames the record's archive to a name typed in place: a bare name stays in the
    // archive's folder. Refuses an existing file and the archive of empty data files.
    bool RenameRecord(int row, const QString& name);

    void AddLogLine(const std::string& text);
    void ShowLog(bool show);
    void SetActionsEnabled(bool enabled);
    // The enabling rules, evaluated after every change of the list, the selection or FBusy.
    void UpdateActions();
    // Makes a record the current one and selects it in the grid.
    void SelectRecord(int row);

    // Another start asked this window to come forward: restored from minimised, raised.
    void RaiseFromOtherStart();

    void OnStatus(bool advance, bool& abort, const std::string& text, bool error) override;
    void OnPackProgress(int64_t done, int64_t total, bool& abort) override;
    void OnFileProgress(int current, int total, uint32_t progressWindow) override;

    QAction* aBackup = nullptr;
    QAction* aRestore = nullptr;
    QAction* aValidate = nullptr;
    QAction* aCheckBackup = nullptr;
    QAction* aRestoreEmpty = nullptr;
    QAction* aScanForFiles = nullptr;
    QAction* aRefreshAll = nullptr;
    QAction* aRefreshFile = nullptr;
    QAction* aRemoveFile = nullptr;
    QAction* aRemoveInvalid = nullptr;
    QAction* aClear = nullptr;
    QAction* aShowContents = nullptr;
    QAction* aQuit = nullptr;
    QToolButton* btnFile = nullptr;
    QTableView* dbgGrid = nullptr;
    QPlainTextEdit* mLog = nullptr;
    QToolButton* SpeedButton1 = nullptr;

signals:
    void RaisedOnRequest();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One engine operation: the steps every operation shares, with what differs.
    struct TFrame {
        const char* StartText;
        const char* ProgressText;
        bool RestoreSide = false;
        std::function<void()> BeforeProgress;   // after the actions are off
        std::function<std::string()> Engine;     // returns the completion box's text
        std::function<void()> Completion;
        std::function<void()> Cleanup;          // however the operation ends
        std::function<void()> AfterFailure;
    };
    // prepare returns false to end quietly; its failures are the operation's.
    void RunFrame(const std::function<bool()>& prepare, const TFrame& frame);
    // Runs a change of the list with the grid told; errors go to an error box.
    void ChangeList(const std::function<void()>& change);
    void BuildActions();
    void BuildWidgets();
    void GridContextMenu(const QPoint& pos);
    void HeaderClicked(int section);
    void CurrentRowChanged();
    QString RecordDateText(size_t row) const;

    TBackupFileList FList;
    TBackupListModel* FModel = nullptr;
    bool FBusy = false;
    bool FLogShown = false;
    int FLogHeight = 100;
    QWidget* FLogPanel = nullptr;
    QSplitter* FSplitter = nullptr;
    QLabel* FTotal = nullptr;
};
