/*
 * Runs the main window: it binds the backup list, its grid model and the actions together, and
 * carries out backup, check and restore from the user's commands. The five long operations go
 * through RunFrame, which takes a prepare step and a set of callbacks and handles the log, the
 * progress window, errors and the busy state in one place. Changes to the list's records are
 * mostly bracketed by ChangeList, whose model reset makes the grid select the list's current
 * record again. FBusy closes the window's commands while an operation pumps events, and FAborted
 * carries a cancel back to the engine through the status and progress callbacks. The constructor
 * must create the model first, then the actions, then the widgets, since each step uses what the
 * one before it made.
 */
#include "ui/TfrmDBMMainForm.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "core/TInstallState.h"
#include "list/TScanRoots.h"
#include "platform/TFolderReader.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"
#include "restore/ArchiveExtraction.h"
#include "restore/TRestore.h"
#include "scripts/SectionFile.h"
#include "scripts/TBackupRun.h"
#include "ui/TBackupListModel.h"
#include "ui/TBanner.h"
#include "ui/TContentsDialog.h"
#include "ui/TDialogHook.h"
#include "ui/TQtUI.h"
#include "ui/TfrmSelector.h"
#include "ui/UiTexts.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QTextBlock>
#include <QTextCursor>
#include <QTime>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The style's standard icon is used when the desktop's icon theme has none under this name.
QIcon ThemeIcon(const char* name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(name, QApplication::style()->standardIcon(fallback));
}

std::string ScriptPath(const std::string& core, const char* name) {
    return GetPathRelativeTo(GetPathRelativeTo(core, BinDirName), name);
}

} // namespace

// The list's callbacks are installed before the widgets exist, which is why the total size
// callback tests FTotal first. The model comes before BuildWidgets because the grid takes it
// there.
TfrmDBMMainForm::TfrmDBMMainForm(bool loadList, QWidget* parent) : QMainWindow(parent) {
    setObjectName("frmDBMMainForm");
    setWindowTitle(uitext::WindowTitle);
    setWindowIcon(AppIcon());
    FModel = new TBackupListModel(FList, this);
    FModel->OnRename = [this](int row, const QString& name) { return RenameRecord(row, name); };
    FList.OnTotalSizeChanged = [this](const std::string& text) {
        if (FTotal) FTotal->setText(QString::fromStdString(text));
    };
    FList.SetActionsEnabled = [this](bool enabled) { SetActionsEnabled(enabled); };
    BuildActions();
    BuildWidgets();

    resize(679, 516);
    setMinimumSize(535, 400);
    CenterOnScreen(this);

    FAskPassword = true;
    if (loadList) {
        // The bracket resets the model once the list is loaded, so the grid reads the records
        // afresh.
        FModel->BeginChange();
        FList.LoadAtStartup();
        FModel->EndChange();
    }
    FList.UpdateTotalSize();
    // ShowLog does nothing when the pane is already in the wanted state. Hiding and then showing
    // makes the show branch run whatever FLogShown started as, so the button's tooltip, arrow and
    // the splitter sizes are set.
    ShowLog(false);
    ShowLog(true);
    // With loadList false no model reset has happened, so the selection and the actions are set
    // here explicitly.
    SelectRecord(FList.Current());
    UpdateActions();
}

// The callbacks capture this window. They are cleared before the last save so that nothing the
// list does from here on reaches back into a window being destroyed.
TfrmDBMMainForm::~TfrmDBMMainForm() {
    FList.OnTotalSizeChanged = nullptr;
    FList.SetActionsEnabled = nullptr;
    FList.SaveAtExit();
}

// The lambda gives each action its name, icon, shortcut and slot, and stores it in the member
// passed by reference. It must run before BuildWidgets, which puts these members into the menu and
// the toolbar.
void TfrmDBMMainForm::BuildActions() {
    auto make = [this](QAction*& action, const char* name, const QString& text, const QIcon& icon,
                       const QKeySequence& key, void (TfrmDBMMainForm::*slot)()) {
        action = new QAction(icon, text, this);
        action->setObjectName(name);
        // Toolbar buttons show the icon text, so the mnemonic mark is taken out: "&Make backup"
        // becomes "Make backup", while the menu keeps its access key.
        action->setIconText(QString(text).remove('&'));
        if (!key.isEmpty()) action->setShortcut(key);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
        // Attaching the action to the window makes its shortcut work even when the action sits
        // only in the File menu.
        addAction(action);
    };
    make(aBackup, "aBackup", "&Make backup", ThemeIcon("document-save", QStyle::SP_DialogSaveButton),
         QKeySequence(Qt::CTRL | Qt::Key_B), &TfrmDBMMainForm::aBackupExecute);
    make(aRestore, "aRestore", "&Restore from selection", ThemeIcon("document-revert", QStyle::SP_BrowserReload),
         QKeySequence(Qt::CTRL | Qt::Key_R), &TfrmDBMMainForm::aRestoreExecute);
    make(aValidate, "aValidate", "Check and repair &current data files",
         ThemeIcon("tools-check-spelling", QStyle::SP_DialogApplyButton), QKeySequence(Qt::CTRL | Qt::Key_K),
         &TfrmDBMMainForm::aValidateExecute);
    make(aCheckBackup, "aCheckBackup", "Check &backup file", ThemeIcon("document-properties", QStyle::SP_FileDialogContentsView),
         QKeySequence(Qt::CTRL | Qt::Key_T), &TfrmDBMMainForm::aCheckBackupExecute);
    make(aRestoreEmpty, "aRestoreEmpty", "Restore &empty data files", ThemeIcon("edit-clear", QStyle::SP_TrashIcon),
         QKeySequence(), &TfrmDBMMainForm::aRestoreEmptyExecute);
    make(aScanForFiles, "aScanForFiles", "&Scan for backup files...", ThemeIcon("edit-find", QStyle::SP_FileDialogContentsView),
         QKeySequence(Qt::CTRL | Qt::Key_O), &TfrmDBMMainForm::aScanForFilesExecute);
    make(aRefreshAll, "aRefreshAll", "Refresh &all files information", ThemeIcon("view-refresh", QStyle::SP_BrowserReload),
         QKeySequence(Qt::CTRL | Qt::Key_F5), &TfrmDBMMainForm::aRefreshAllExecute);
    make(aRefreshFile, "aRefreshFile", "Re&fresh file information", QIcon(), QKeySequence(Qt::Key_F5),
         &TfrmDBMMainForm::aRefreshFileExecute);
    make(aRemoveFile, "aRemoveFile", "Remove file from &list", QIcon(), QKeySequence(Qt::Key_Delete),
         &TfrmDBMMainForm::aRemoveFileExecute);
    make(aRemoveInvalid, "aRemoveInvalid", "Remove &invalid files from list", QIcon(), QKeySequence(),
         &TfrmDBMMainForm::aRemoveInvalidExecute);
    make(aClear, "aClear", "Clea&r list", ThemeIcon("edit-clear-all", QStyle::SP_DialogResetButton), QKeySequence(),
         &TfrmDBMMainForm::aClearExecute);
    make(aShowContents, "aShowContents", "Show c&ontents...", ThemeIcon("document-open", QStyle::SP_FileDialogDetailedView),
         QKeySequence(Qt::CTRL | Qt::Key_I), &TfrmDBMMainForm::aShowContentsExecute);
    // Built apart from the others because it connects to QWidget::close rather than to a slot of
    // this class. UpdateActions does not touch it, so it stays enabled during an operation;
    // closeEvent is what refuses then.
    aQuit = new QAction("&Quit", this);
    aQuit->setObjectName("aQuit");
    aQuit->setShortcut(QKeySequence::Quit);
    connect(aQuit, &QAction::triggered, this, &QWidget::close);
    addAction(aQuit);
}

// Builds the window from top to bottom: banner, toolbar, then a splitter with the grid and its
// total above the log pane. The signals are connected at the end, when the widgets they use exist.
void TfrmDBMMainForm::BuildWidgets() {
    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new TBanner(uitext::BannerHeader, uitext::BannerLine, central));

    auto* toolbar = new QToolBar(central);
    toolbar->setObjectName("toolbar");
    toolbar->setIconSize(QSize(24, 24));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar->setAccessibleName("Operations");
    btnFile = new QToolButton(toolbar);
    btnFile->setObjectName("btnFile");
    btnFile->setText("&File");
    btnFile->setIcon(ThemeIcon("folder", QStyle::SP_DirIcon));
    btnFile->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    btnFile->setPopupMode(QToolButton::InstantPopup);
    auto* fileMenu = new QMenu(btnFile);
    fileMenu->setObjectName("fileMenu");
    fileMenu->addAction(aScanForFiles);
    fileMenu->addSeparator();
    fileMenu->addAction(aCheckBackup);
    fileMenu->addAction(aShowContents);
    fileMenu->addSeparator();
    fileMenu->addAction(aRefreshAll);
    fileMenu->addAction(aRefreshFile);
    fileMenu->addSeparator();
    fileMenu->addAction(aRemoveFile);
    fileMenu->addAction(aRemoveInvalid);
    fileMenu->addAction(aClear);
    fileMenu->addSeparator();
    fileMenu->addAction(aQuit);
    btnFile->setMenu(fileMenu);
    toolbar->addWidget(btnFile);
    toolbar->addAction(aBackup);
    toolbar->addAction(aRestore);
    toolbar->addAction(aValidate);
    toolbar->addAction(aRestoreEmpty);
    outer->addWidget(toolbar);

    auto* client = new QWidget(central);
    auto* clientLayout = new QVBoxLayout(client);
    clientLayout->setContentsMargins(8, 8, 8, 8);
    FSplitter = new QSplitter(Qt::Vertical, client);
    FSplitter->setObjectName("splitter");
    FSplitter->setChildrenCollapsible(false);

    auto* gridPane = new QWidget(FSplitter);
    auto* gridLayout = new QVBoxLayout(gridPane);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->setSpacing(0);
    dbgGrid = new QTableView(gridPane);
    dbgGrid->setObjectName("dbgGrid");
    dbgGrid->setAccessibleName("Backup files");
    // Setting the model also creates the view's selection model, so the currentRowChanged
    // connection further down must come after this line.
    dbgGrid->setModel(FModel);
    dbgGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    dbgGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    // Only the platform's edit key opens the rename editor; a double click is left free to start a
    // restore.
    dbgGrid->setEditTriggers(QAbstractItemView::EditKeyPressed);
    dbgGrid->setAlternatingRowColors(true);
    dbgGrid->setWordWrap(false);
    dbgGrid->setTextElideMode(Qt::ElideRight);
    dbgGrid->setContextMenuPolicy(Qt::CustomContextMenu);
    dbgGrid->verticalHeader()->hide();
    dbgGrid->verticalHeader()->setDefaultSectionSize(dbgGrid->fontMetrics().height() + 8);
    QHeaderView* header = dbgGrid->horizontalHeader();
    header->setSectionsClickable(true);
    header->setHighlightSections(false);
    // The keep column has a fixed width and the comment column takes whatever width the others
    // leave; the remaining columns start at the sizes set here and can be dragged.
    header->setSectionResizeMode(TBackupListModel::colPark, QHeaderView::Fixed);
    header->resizeSection(TBackupListModel::colPark, 24);
    header->resizeSection(TBackupListModel::colFileName, 234);
    // The width is measured from a sample date in the grid's own font, plus 12 pixels of room, so
    // it follows the user's font size.
    header->resizeSection(TBackupListModel::colDate, dbgGrid->fontMetrics().horizontalAdvance("00 Mmm 0000 00:00 AM") + 12);
    header->resizeSection(TBackupListModel::colFileSize, 74);
    header->setSectionResizeMode(TBackupListModel::colComments, QHeaderView::Stretch);
    gridLayout->addWidget(dbgGrid, 1);

    auto* footer = new QWidget(gridPane);
    footer->setObjectName("footer");
    footer->setAutoFillBackground(true);
    QPalette fp = footer->palette();
    fp.setColor(QPalette::Window, fp.color(QPalette::ToolTipBase));
    fp.setColor(QPalette::WindowText, fp.color(QPalette::ToolTipText));
    footer->setPalette(fp);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(28, 2, 6, 2);
    auto* totalLabel = new QLabel(uitext::TotalSize, footer);
    FTotal = new QLabel(footer);
    FTotal->setObjectName("lblTotal");
    FTotal->setAccessibleName(uitext::TotalSize);
    QFont bold = totalLabel->font();
    bold.setBold(true);
    totalLabel->setFont(bold);
    FTotal->setFont(bold);
    footerRow->addWidget(totalLabel);
    footerRow->addStretch();
    footerRow->addWidget(FTotal);
    gridLayout->addWidget(footer);

    FLogPanel = new QWidget(FSplitter);
    FLogPanel->setObjectName("pnlLog");
    auto* logLayout = new QVBoxLayout(FLogPanel);
    logLayout->setContentsMargins(0, 4, 0, 0);
    logLayout->setSpacing(2);
    auto* logHeader = new QHBoxLayout;
    SpeedButton1 = new QToolButton(FLogPanel);
    SpeedButton1->setObjectName("SpeedButton1");
    SpeedButton1->setAutoRaise(true);
    SpeedButton1->setIconSize(QSize(13, 13));
    auto* logLabel = new QLabel(uitext::LogLabel, FLogPanel);
    logLabel->setFont(bold);
    logHeader->addWidget(SpeedButton1);
    logHeader->addWidget(logLabel);
    logHeader->addStretch();
    logLayout->addLayout(logHeader);
    mLog = new QPlainTextEdit(FLogPanel);
    mLog->setObjectName("mLog");
    mLog->setAccessibleName(uitext::LogLabel);
    mLog->setReadOnly(true);
    mLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    logLabel->setBuddy(mLog);
    logLayout->addWidget(mLog, 1);
    // The order matters: the grid becomes pane 0 and the log pane 1. ShowLog passes its sizes in
    // that order and switches handle 1, the one between them.
    FSplitter->addWidget(gridPane);
    FSplitter->addWidget(FLogPanel);
    // Extra height goes to the grid when the window grows; the log pane keeps its own.
    FSplitter->setStretchFactor(0, 1);
    FSplitter->setStretchFactor(1, 0);
    clientLayout->addWidget(FSplitter);
    outer->addWidget(client, 1);
    setCentralWidget(central);

    // The tooltip doubles as the state: it names what the next click does. When it reads as the
    // show text the pane is collapsed and the click opens it, otherwise the click collapses it.
    // ShowLog must therefore change the tooltip together with the pane.
    connect(SpeedButton1, &QToolButton::clicked, this,
            [this] { ShowLog(SpeedButton1->toolTip() == uitext::ShowLog); });
    connect(header, &QHeaderView::sectionClicked, this, &TfrmDBMMainForm::HeaderClicked);
    connect(dbgGrid, &QTableView::clicked, this, [this](const QModelIndex& index) {
        if (index.column() == TBackupListModel::colPark && !FBusy) FModel->ToggleKeep(index.row());
    });
    // The keep column is left out because clicks there toggle the mark, and a quick pair of them
    // must not start a restore.
    connect(dbgGrid, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.column() != TBackupListModel::colPark && aRestore->isEnabled()) aRestore->trigger();
    });
    connect(dbgGrid, &QWidget::customContextMenuRequested, this, &TfrmDBMMainForm::GridContextMenu);
    connect(dbgGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &TfrmDBMMainForm::CurrentRowChanged);
    // A model reset clears the view's selection, so the record the list holds as current is
    // selected again and the actions follow its state.
    connect(FModel, &QAbstractItemModel::modelReset, this, [this] {
        SelectRecord(FList.Current());
        UpdateActions();
    });
    // Lets eventFilter see Return, Enter and Space before the grid handles them.
    dbgGrid->installEventFilter(this);
    setTabOrder(dbgGrid, mLog);
    dbgGrid->setFocus();
}

QString TfrmDBMMainForm::TotalText() const { return FTotal->text(); }

// ---- the log pane -----------------------------------------------------------------------

void TfrmDBMMainForm::AddLogLine(const std::string& text) {
    mLog->appendPlainText(QTime::currentTime().toString("HH:mm:ss") + ": " + QString::fromStdString(text));
}

// Collapses the log pane to its header row or opens it again. FLogShown makes repeated calls
// harmless, and FLogHeight carries the height from one hiding to the next showing.
void TfrmDBMMainForm::ShowLog(bool show) {
    if (show && !FLogShown) {
        FLogPanel->setMaximumHeight(QWIDGETSIZE_MAX);
        mLog->show();
        SpeedButton1->setToolTip(uitext::HideLog);
        SpeedButton1->setAccessibleName(uitext::HideLog);
        SpeedButton1->setArrowType(Qt::DownArrow);
        FSplitter->handle(1)->setEnabled(true);
        int total = FSplitter->height();
        // With a splitter 400 high and a remembered log height of 120 the panes get 280 and 120.
        // The lower bound of 1 keeps the grid's share positive when the splitter is smaller than
        // the log height, as it can be before the first layout.
        FSplitter->setSizes({std::max(total - FLogHeight, 1), FLogHeight});
        FLogShown = true;
    } else if (!show && FLogShown) {
        // The height is remembered only when the pane is clearly taller than its header: with a
        // button 20 high it must exceed 28. Otherwise the earlier value stays, so a squeezed pane
        // does not reopen as a sliver.
        if (FLogPanel->height() > SpeedButton1->sizeHint().height() + 8) FLogHeight = FLogPanel->height();
        mLog->hide();
        int header = SpeedButton1->sizeHint().height() + 6;
        // The height limit holds the pane at its header row, and the splitter handle is disabled
        // below so that it cannot be dragged. The show branch must lift both again.
        FLogPanel->setMaximumHeight(header);
        SpeedButton1->setToolTip(uitext::ShowLog);
        SpeedButton1->setAccessibleName(uitext::ShowLog);
        SpeedButton1->setArrowType(Qt::UpArrow);
        FSplitter->handle(1)->setEnabled(false);
        FLogShown = false;
    }
}

// ---- enabling -----------------------------------------------------------------------------

void TfrmDBMMainForm::SetActionsEnabled(bool enabled) {
    // FBusy is the negation of the argument and is copied into the list, so window and list agree
    // on whether an operation runs. The list calls this method too, through the callback set in
    // the constructor.
    FBusy = !enabled;
    FList.FBusy = FBusy;
    dbgGrid->setEnabled(enabled);
    UpdateActions();
}

// Derives the enabled state from three facts: busy, list not empty, and current record without an
// error. Call it after a change to any of them; SelectRecord, CurrentRowChanged and the model
// reset already do.
void TfrmDBMMainForm::UpdateActions() {
    const bool any = FList.Count() > 0;
    const int cur = FList.Current();
    // The sign test must come before HasError, because a negative current row would turn into a
    // huge index in the cast.
    const bool valid = any && cur >= 0 && !FList.HasError(size_t(cur));
    // These need no record, so they stay available with an empty list.
    for (QAction* a : {aBackup, aValidate, aRestoreEmpty, aScanForFiles})
        a->setEnabled(!FBusy);
    btnFile->setEnabled(!FBusy);
    // These read the current archive and need it to be valid; the group after it only needs the
    // list to have records, so an invalid one can still be refreshed or removed.
    for (QAction* a : {aRestore, aCheckBackup, aShowContents})
        a->setEnabled(!FBusy && valid);
    for (QAction* a : {aRefreshFile, aRefreshAll, aRemoveFile, aRemoveInvalid, aClear})
        a->setEnabled(!FBusy && any);
}

// Moves the selection from code: the list's current record first, then the grid's. A row outside
// the model, such as -1 for no record, changes no selection and only refreshes the actions.
void TfrmDBMMainForm::SelectRecord(int row) {
    if (row < 0 || row >= FModel->rowCount()) {
        UpdateActions();
        return;
    }
    FList.SetCurrent(row);
    QModelIndex index = FModel->index(row, TBackupListModel::colFileName);
    // This fires CurrentRowChanged, which sets the same row in the list again and so ends there
    // without a loop.
    dbgGrid->selectionModel()->setCurrentIndex(index,
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    dbgGrid->scrollTo(index);
    UpdateActions();
}

// The other direction from SelectRecord: the user's move in the grid is passed to the list. An
// invalid index leaves the list's current record as it was.
void TfrmDBMMainForm::CurrentRowChanged() {
    QModelIndex index = dbgGrid->currentIndex();
    if (index.isValid() && size_t(index.row()) < FList.Count()) FList.SetCurrent(index.row());
    UpdateActions();
}

void TfrmDBMMainForm::HeaderClicked(int section) {
    if (FBusy) return;
    // With Ctrl or Shift held the column is added to the existing sort; a plain click sorts by
    // this column alone.
    FModel->SortClick(section, QApplication::keyboardModifiers() & (Qt::ControlModifier | Qt::ShiftModifier));
}

// ---- callbacks of the operations --------------------------------------------------------

void TfrmDBMMainForm::OnStatus(bool, bool& abort, const std::string& text, bool error) {
    // Kept because OnPackProgress builds its line from the latest status text.
    FStatusText = text;
    AddLogLine(FlattenLogText(text));
    if (error) ShowLog(true);
    // The flag is read before events are processed, so a cancel pressed during the ProcessEvents
    // call below reaches the engine at the next callback.
    abort = FAborted;
    UI().ProcessEvents();
}

// Shows packing progress as a percentage in the last log line. A total of zero or less gives 0
// percent instead of a division by zero; 1 of 8 is 12.5 and shows as 12, 3 of 8 is 37.5 and shows
// as 38.
void TfrmDBMMainForm::OnPackProgress(int64_t done, int64_t total, bool& abort) {
    // Rounded to the nearest, halves to the even neighbour (the default rounding mode).
    const int percent = total > 0 ? int(std::nearbyint(double(done) * 100.0 / double(total))) : 0;
    const QString line = QString("%1: %2 - %3%")
                             .arg(QTime::currentTime().toString("HH:mm:ss"),
                                  QString::fromStdString(FlattenLogText(FStatusText)))
                             .arg(percent);
    // Painting is held back while the line is exchanged, so the log is drawn once with the
    // finished text.
    mLog->setUpdatesEnabled(false);
    if (mLog->document()->isEmpty()) {
        mLog->appendPlainText(line);
    } else {
        // The last line is replaced, so frequent calls do not grow the log.
        QTextCursor c(mLog->document()->lastBlock());
        // The cursor starts at the beginning of the last block; moving to its end while keeping
        // the anchor selects the whole line, and insertText replaces it.
        c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        c.insertText(line);
    }
    mLog->setUpdatesEnabled(true);
    abort = FAborted;
    UI().ProcessEvents();
}

void TfrmDBMMainForm::OnFileProgress(int current, int total, uint32_t progressWindow) {
    // Nothing is shown without a window, after a cancel, or when the count runs past the total,
    // such as 5 of 4.
    if (progressWindow == 0 || FAborted || total < current) return;
    std::string text = FProgressCaption;
    // The pair -1 and -1 means that there is no count, and the caption stands alone. For 3 of 10 a
    // second line "Processing file 3 of 10" is added.
    if (!(current == -1 && total == -1)) text += "\r\n" + OrvFormat("Processing file %d of %d", current, total);
    UI().SetProgressText(progressWindow, text);
}

// ---- the operation frame ------------------------------------------------------------------

void TfrmDBMMainForm::RunFrame(const std::function<bool()>& prepare, const TFrame& f) {
    // Runs one operation from question to clean-up. A prepare step that returns false ends it with
    // the log and the actions untouched; one that throws is reported like a failed engine. The
    // outer handler takes standard exceptions; anything else still gets the clean-up and then
    // leaves this method.
    try {
        if (prepare && !prepare()) return;
        mLog->clear();
        AddLogLine(f.StartText);
        // Must come before BeforeProgress, which in a restore turns this off again once the
        // password has been verified.
        if (f.RestoreSide) FAskPassword = true;
        // From here on the callbacks process events, so the commands are closed before the first
        // of them can run.
        SetActionsEnabled(false);
        // A cancel left over from an earlier operation would otherwise stop this one at its first
        // callback.
        FAborted = false;
        // Runs once on success and once on failure. Exceptions from the operation's own clean-up
        // are swallowed, because the lines after it must still run: without
        // SetActionsEnabled(true) the window would stay busy and closeEvent would refuse to close
        // it.
        auto cleanup = [&] {
            if (f.RestoreSide) FCachedPassword.clear();
            if (f.Cleanup) {
                try {
                    f.Cleanup();
                } catch (...) {
                }
            }
            HideProgress();
            SetActionsEnabled(true);
        };
        try {
            // Runs before the progress window appears, so a password dialog opened here does not
            // compete with it.
            if (f.BeforeProgress) f.BeforeProgress();
            FProgressCaption = f.ProgressText;
            ShowProgress(true);
            // The engine returns the text for the closing box and reports failure or a cancel by
            // throwing, which skips the box, the log line and the completion.
            std::string info = f.Engine();
            AddLogLine(uitext::Done);
            HideProgress();
            TQtUI::Box(this, TBoxKind::Information, info, QMessageBox::Ok);
            // The operation has already succeeded here, so a log that cannot be written is only
            // shown as an error and the completion still runs.
            try {
                WriteLog(uitext::DoneLogLine);
            } catch (const std::exception& e) {
                ShowErrorBox(e.what());
            }
            if (f.Completion) f.Completion();
        } catch (...) {
            // The clean-up comes before the error box: by the time the outer handler shows the
            // message the progress window is gone and the actions are enabled.
            cleanup();
            throw;
        }
        cleanup();
    } catch (const std::exception& e) {
        const std::string message = e.what();
        AddLogLine(FlattenLogText(message));
        ShowLog(true);
        // A cancel is the user's own choice, so it goes to the log without a box.
        if (message != msg::AbortedByUser) ShowErrorBox(message);
        try {
            WriteLog(message);
        } catch (...) {
        }
        // Runs after a cancel as well, since that arrives here as an exception too.
        if (f.AfterFailure) ChangeList(f.AfterFailure);
    }
}

// Brackets a change to the list so that the model is reset around it. A standard exception is
// shown here and not passed on, so callers carry on with their next line either way.
void TfrmDBMMainForm::ChangeList(const std::function<void()>& change) {
    FModel->BeginChange();
    try {
        change();
    } catch (const std::exception& e) {
        // The reset is finished before the box opens: the box runs an event loop, and the grid
        // must not be painted in the middle of a change.
        FModel->EndChange();
        ShowErrorBox(e.what());
        return;
    }
    FModel->EndChange();
}

// ---- the five operations ------------------------------------------------------------------

void TfrmDBMMainForm::aBackupExecute() {
    if (FBusy) return;
    // The lambdas capture these locals by reference and pass results along through them: prepare
    // fills the script, name and password, the engine sets created and the completion reads it.
    // This holds because RunFrame returns only after the last lambda has run.
    std::string script, comment, fileName, password, created;
    bool usePassword = false;
    RunFrame(
        [&] {
            const std::string core = GetCoreDir();
            script = ScriptPath(core, "fullbkp.ini");
            if (!Platform().FileExists(script)) {
                ShowErrorBox(OrvFormat(msg::FileNotExists, script));
                return false;
            }
            TIniFile ini;
            // The comment stored in the script is the starting value; AskBackupFileName receives
            // it and can change it before the engine uses it.
            ini.LoadFromFile(script);
            comment = ini.ReadString("_Main", "comments", "");
            return AskBackupFileName(core, usePassword, comment, fileName, password);
        },
        {uitext::BackupStarted, uitext::BackupProgress, false, nullptr,
         [&] {
             created = RunBackupScript(script, usePassword, comment, StatusEvent(), PackProgressEvent(),
                                       FileProgressEvent(), password, fileName, FProgress, true);
             return OrvFormat(msg::BackupCreated, created);
         },
         [&] {
             // ChangeList handles its own errors, so trouble with adding the record does not turn
             // a finished backup into a failed one.
             ChangeList([&] {
                 FList.AddFile(created, true);
                 FList.UpdateTotalSize();
             });
         },
         nullptr, [&] { FList.RefreshAllFiles(); }});
}

// Checks the current data files by running a script through the backup engine. The file this
// produces is a by-product and is deleted in the clean-up, whether the check succeeded or not.
void TfrmDBMMainForm::aValidateExecute() {
    if (FBusy) return;
    std::string script, output;
    RunFrame(
        [&] {
            script = ScriptPath(GetCoreDir(), "fullvldt.ini");
            return true;
        },
        {uitext::CheckStarted, uitext::CheckProgress, false, nullptr,
         [&] {
             // The result is dropped on purpose: taking the count here makes the one taken after
             // the run cover this run alone.
             TakeFailedChecks();
             output = RunBackupScript(script, false, "", StatusEvent(), PackProgressEvent(), FileProgressEvent(), "",
                                      "", FProgress, false);
             if (const size_t failed = TakeFailedChecks())
                 throw EOrvError(OrvFormat(msg::CheckIncomplete, failed));
             // Reached only when the script ran through and no check failed; either failure throws
             // before this line.
             ClearDirtyFlag();
             return std::string(msg::CheckCompleted);
         },
         nullptr,
         [&] {
             // A log that cannot be written must not keep the file from being deleted.
             try {
                 WriteLog(OrvFormat(uitext::DeletingFileLog, output));
             } catch (...) {
             }
             // The name is still empty when the engine threw before returning it, and then there
             // is nothing to delete.
             if (!output.empty()) Platform().DeleteFile(output);
         },
         nullptr});
}

// Goes through the model so that the restore question shows the date exactly as the grid does.
QString TfrmDBMMainForm::RecordDateText(size_t row) const {
    return FModel->data(FModel->index(int(row), TBackupListModel::colDate), Qt::DisplayRole).toString();
}

void TfrmDBMMainForm::aRestoreExecute() {
    // The action's enabled state also stands for a valid current record, as UpdateActions set it,
    // so one test covers both.
    if (FBusy || !aRestore->isEnabled()) return;
    std::string archive;
    int row = -1;
    RunFrame(
        [&] {
            // The result is not used; if the call throws, RunFrame reports it before any question
            // is asked.
            GetCoreDir();
            // The row is remembered so that the step after a failure can return to this record.
            row = FList.Current();
            if (row < 0) return false;
            const size_t r = size_t(row);
            std::string question = OrvFormat(uitext::RestoreConfirm, FList.FileName(r),
                                             RecordDateText(r).toStdString(),
                                             FList.Table().AsString(r, "Comments"));
            if (!TQtUI::AskWarningYesNo(this, question)) return false;
            archive = FList.FullPath(r);
            return true;
        },
        {uitext::RestoreStarted, uitext::RestoreProgress, true,
         [&] {
             // An encrypted archive has its password asked and verified before the engine starts,
             // so a wrong one is caught before any data file is touched. An archive without
             // encryption leaves FAskPassword as RunFrame set it.
             if (!IsBackupCrypted(archive)) return;
             auto verify = [&](const std::string& candidate) {
                 // Adapts the reader's password callback to the dialog: each candidate typed is
                 // handed over as the password, with proceed set so that the check goes on.
                 return VerifyBackupPassword(archive, [&](std::string& pw, bool& proceed) {
                     pw = candidate;
                     proceed = true;
                 });
             };
             std::string typed;
             // Closing the password dialog counts as a cancel, which RunFrame logs without an
             // error box.
             if (!UI().AskArchivePassword(archive, verify, typed)) throw EOrvError(msg::AbortedByUser);
             // The verified password is kept for the engine's password request, and FAskPassword
             // is turned off so that the user is not asked twice. RunFrame clears the cached copy
             // in its clean-up.
             FCachedPassword = typed;
             FAskPassword = false;
         },
         [&] {
             FPasswordArchive = archive;
             RestoreBackup(archive, FProgress, PackProgressEvent(), StatusEvent(), PasswordRequestEvent(),
                           FileProgressEvent(), true, true, -1, -1, true, true);
             return std::string(msg::RestoreCompleted);
         },
         nullptr, nullptr,
         [&] {
             // The failure may lie in the archive itself, so its record is read again; the model
             // reset that follows updates the actions from the new state.
             FList.SetCurrent(row);
             FList.RefreshCurrentFile();
         }});
}

// Works like a restore without the question and the password step in advance; a password is dealt
// with while the engine runs, through PasswordRequestEvent.
void TfrmDBMMainForm::aCheckBackupExecute() {
    if (FBusy || !aCheckBackup->isEnabled()) return;
    std::string archive;
    int row = -1;
    RunFrame(
        [&] {
            row = FList.Current();
            if (row < 0) return false;
            archive = FList.FullPath(size_t(row));
            return true;
        },
        {uitext::CheckBackupStarted, uitext::CheckBackupProgress, true, nullptr,
         [&] {
             FPasswordArchive = archive;
             // The same call as in aRestoreExecute except for the seventh argument: false here,
             // true there. It is what separates checking an archive from restoring it.
             RestoreBackup(archive, FProgress, PackProgressEvent(), StatusEvent(), PasswordRequestEvent(),
                           FileProgressEvent(), false, true, -1, -1, true, true);
             return std::string(uitext::BackupFileCheckCompleted);
         },
         nullptr, nullptr,
         [&] {
             FList.SetCurrent(row);
             FList.RefreshCurrentFile();
         }});
}

void TfrmDBMMainForm::aRestoreEmptyExecute() {
    if (FBusy) return;
    std::string archive;
    RunFrame(
        [&] {
            const std::string core = GetCoreDir();
            if (!TQtUI::AskWarningYesNo(this, uitext::RestoreEmptyConfirm)) return false;
            // The archive's path is built from the installation folder and not taken from the
            // list, so this works with an empty list and has no record to refresh after a failure.
            archive = GetPathRelativeTo(GetPathRelativeTo(core, OldBackupDirName), msg::EmptyDataBackupName);
            return true;
        },
        {uitext::RestoreStarted, uitext::RestoreProgress, true, nullptr,
         [&] {
             FPasswordArchive = archive;
             RestoreBackup(archive, FProgress, PackProgressEvent(), StatusEvent(), PasswordRequestEvent(),
                           FileProgressEvent(), true, true, -1, -1, true, true);
             return std::string(msg::RestoreCompleted);
         },
         nullptr, nullptr, nullptr});
}

// ---- list actions ---------------------------------------------------------------------------

void TfrmDBMMainForm::aScanForFilesExecute() {
    // Does not use RunFrame: there is no engine result to show and the log is left alone, so the
    // abort flag, the busy state and the progress window are handled here.
    if (FBusy) return;
    std::vector<std::string> included, excluded;
    {
        TfrmSelector selector(this);
        try {
            // The tree starts at the mount point of the file system that holds the backup folder.
            selector.FStartPath = TFolderReader::MountPointOf(FList.BackupFolder());
        } catch (const std::exception&) {
            // No installation: the tree opens without a start folder.
        }
        if (TDialogHook::Exec(selector) != QDialog::Accepted) {
            FList.UpdateTotalSize();
            return;
        }
        // Read inside the block, while the dialog still exists; it is destroyed before the scan
        // begins.
        selector.Selection().Split(included, excluded);
    }
    if (included.empty()) {
        FList.UpdateTotalSize();
        return;
    }
    FAborted = false;
    SetActionsEnabled(false);
    FProgressCaption = uitext::ScanProgress;
    ShowProgress(true);
    ChangeList([&] {
        // The walk gets the address of the flag, so a cancel can stop it in the middle of a folder
        // tree and not only between the chosen folders.
        TArchiveWalk walk(excluded, &FAborted);
        walk.OnTick = [this](const std::string& folder, size_t found) {
            if (FProgress != 0) {
                QFontMetrics metrics(QApplication::font());
                // Long paths lose their middle beyond 360 pixels, which keeps both the start and
                // the last folder readable and the window's width steady.
                const QString shown = metrics.elidedText(QString::fromStdString(DisplayName(folder)),
                                                         Qt::ElideMiddle, 360);
                UI().SetProgressText(FProgress, FProgressCaption + "\r\n" + shown.toStdString() + "\r\n" +
                                                    OrvFormat(uitext::ScanFound, int(found)));
            }
            // Lets the Cancel button work during the walk; it is also the reason the actions were
            // disabled before it.
            UI().ProcessEvents();
        };
        for (const std::string& folder : included) {
            UI().ProcessEvents();
            if (FAborted) break;
            FList.ScanFolders(walk, {folder});
        }
        // A cancel only leaves the loop, so the archives found up to then are saved with the list.
        FList.SaveFileList();
    });
    // ChangeList does not pass standard exceptions on, so these lines also run after a failed scan
    // and the window does not stay busy.
    HideProgress();
    SetActionsEnabled(true);
    FList.UpdateTotalSize();
}

void TfrmDBMMainForm::aRefreshAllExecute() {
    if (FBusy) return;
    ChangeList([&] { FList.RefreshAllFiles(); });
    FList.UpdateTotalSize();
}

void TfrmDBMMainForm::aRefreshFileExecute() {
    if (FBusy) return;
    ChangeList([&] { FList.RefreshCurrentFile(); });
}

void TfrmDBMMainForm::aRemoveFileExecute() {
    if (FBusy) return;
    // Takes the record out of the list; unlike DeleteCurrentFile it does not ask for the file to
    // be deleted.
    ChangeList([&] { FList.RemoveCurrent(); });
}

void TfrmDBMMainForm::aRemoveInvalidExecute() {
    if (FBusy) return;
    // The removal lets events through after every record: nothing else may change the
    // list meanwhile.
    SetActionsEnabled(false);
    ChangeList([&] { FList.RemoveInvalid(); });
    SetActionsEnabled(true);
}

void TfrmDBMMainForm::aClearExecute() {
    if (FBusy) return;
    ChangeList([&] { FList.Clear(); });
}

void TfrmDBMMainForm::aShowContentsExecute() {
    if (FBusy || FList.Current() < 0) return;
    try {
        // The constructor reads the archive and throws when it cannot, so it stands inside the try
        // block and the reader's message ends up in the error box.
        TContentsDialog dialog(FList.FullPath(size_t(FList.Current())), this);
        TDialogHook::Exec(dialog);
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
    }
}

// ---- the grid's context menu --------------------------------------------------------------

void TfrmDBMMainForm::GridContextMenu(const QPoint& pos) {
    if (FBusy || FList.Count() == 0) return;
    QModelIndex index = dbgGrid->indexAt(pos);
    // The record under the pointer becomes current first, because the menu's entries act on the
    // current record. A click below the last row keeps the one selected before.
    if (index.isValid()) SelectRecord(index.row());
    if (FList.Current() < 0) return;
    QMenu menu(this);
    menu.addAction(uitext::Rename, this, &TfrmDBMMainForm::StartRename);
    menu.addAction(QIcon::fromTheme("edit-delete"), uitext::DeleteFile, this, &TfrmDBMMainForm::DeleteCurrentFile);
    menu.addAction(QIcon::fromTheme("folder-open"), uitext::OpenFolder, this, &TfrmDBMMainForm::OpenContainingFolder);
    menu.addAction(QIcon::fromTheme("edit-copy"), uitext::CopyPath, this, &TfrmDBMMainForm::CopyCurrentPath);
    menu.addSeparator();
    menu.addAction(aShowContents);
    menu.addAction(aRefreshFile);
    menu.addAction(aRemoveFile);
    // The position arrives in the coordinates of the viewport, not of the grid with its header, so
    // the viewport has to map it.
    menu.exec(dbgGrid->viewport()->mapToGlobal(pos));
}

void TfrmDBMMainForm::StartRename() {
    if (FBusy || FList.Current() < 0) return;
    dbgGrid->edit(FModel->index(FList.Current(), TBackupListModel::colFileName));
}

// Called through the model's OnRename when the file name cell's editor is committed. It returns
// true only when the file was moved; an empty or unchanged name is turned down without a message.
bool TfrmDBMMainForm::RenameRecord(int row, const QString& typed) {
    if (FBusy || row < 0 || size_t(row) >= FList.Count()) return false;
    const std::string name = Trim(typed.toStdString());
    if (name.empty()) return false;
    try {
        // MoveCurrentFileTo works on the current record, so the edited row has to be made current
        // first.
        FList.SetCurrent(row);
        const std::string from = FList.FullPath(size_t(row));
        // The typed name is placed in the archive's own folder: "b.x" typed for /backup/a.x gives
        // /backup/b.x.
        const std::string to = GetPathRelativeTo(ExtractFileDir(from), name);
        if (SameFilePath(from, to)) return false;
        const std::string emptyData =
            GetPathRelativeTo(GetPathRelativeTo(GetCoreDir(), OldBackupDirName), msg::EmptyDataBackupName);
        // No archive may take the name of the archive of empty data files, which
        // aRestoreEmptyExecute finds by that fixed path.
        if (SameFilePath(to, emptyData)) {
            ShowErrorBox(msg::SavingOverEmptyDataBackup);
            return false;
        }
        // In place there is no room for a question: an existing name is refused, so no
        // archive is ever replaced by a rename.
        if (Platform().FileExists(to) || Platform().DirectoryExists(to)) {
            ShowErrorBox(OrvFormat(uitext::RenameTargetExists, to));
            return false;
        }
        if (!FList.MoveCurrentFileTo(to)) return false;
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
        return false;
    }
    // The view is inside its editor's commit; it starts over once that has returned.
    QTimer::singleShot(0, this, [this] {
        FModel->BeginChange();
        FModel->EndChange();
    });
    return true;
}

void TfrmDBMMainForm::DeleteCurrentFile() {
    if (FBusy || FList.Current() < 0) return;
    try {
        const std::string full = FList.FullPath(size_t(FList.Current()));
        if (!TQtUI::AskWarningYesNo(this, OrvFormat(uitext::DeleteFileConfirm, full))) return;
        // The file goes first and the record only afterwards, so a failed deletion keeps its
        // record in the list. A file that is already gone is no error, and its record is simply
        // removed.
        if (Platform().FileExists(full) && !Platform().DeleteFile(full)) {
            ShowErrorBox(OrvFormat(uitext::ErrorDeletingFile, full, SystemErrorText(Platform().LastError())));
            return;
        }
        ChangeList([&] { FList.RemoveCurrent(); });
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
    }
}

void TfrmDBMMainForm::OpenContainingFolder() {
    if (FList.Current() < 0) return;
    try {
        const std::string full = FList.FullPath(size_t(FList.Current()));
        // fromLocalFile encodes characters with a meaning in URLs, such as # and %, so folders
        // with them in their names open correctly.
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(ExtractFileDir(full))));
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
    }
}

void TfrmDBMMainForm::CopyCurrentPath() {
    if (FList.Current() < 0) return;
    try {
        QGuiApplication::clipboard()->setText(QString::fromStdString(FList.FullPath(size_t(FList.Current()))));
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
    }
}

// ---- window events --------------------------------------------------------------------------

bool TfrmDBMMainForm::eventFilter(QObject* watched, QEvent* event) {
    // Keys typed into the rename editor go to the editor, not to the grid.
    if (watched == dbgGrid && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Return works like a double click and starts the restore. The key is consumed even
            // when the action is disabled, so the grid does not act on it.
            if (aRestore->isEnabled()) aRestore->trigger();
            return true;
        }
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
            QModelIndex index = dbgGrid->currentIndex();
            // Plain Space toggles the mark only when the current cell is in the keep column; in
            // the other columns it is consumed without effect.
            if (index.isValid() && index.column() == TBackupListModel::colPark && !FBusy)
                FModel->ToggleKeep(index.row());
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TfrmDBMMainForm::closeEvent(QCloseEvent* event) {
    // Closing is refused while an operation runs, because its callbacks still use this window. The
    // signal timer in TQtProgram::RunMainWindow calls close again every 100 ms, so a stop request
    // takes effect once the operation has ended.
    if (FBusy) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void TfrmDBMMainForm::RaiseFromOtherStart() {
    // Only the minimised bit is cleared, so a window that was maximised before comes back
    // maximised.
    if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
    // Sent last, when the window has been shown and asked to the front.
    emit RaisedOnRequest();
}
