#pragma once

#include "archive/TMemTable.h"
#include "list/TArchiveWalk.h"

#include <functional>
#include <string>
#include <vector>

// One sort marker of the list's grid: a field and its direction.
struct TSortMarker {
    std::string FieldName;
    bool Descending = false;
};

// The list of known backup archives: one record per archive with its cached header
// information, a validity flag and the keep mark that protects it from rotation. The
// window and the batch runs share it; it never shows a window itself, but reports
// through UI() (progress, error boxes) where an operation says so.
//
// A record's FileName is a full path or a bare name; a bare name lies in the backup
// folder (GetDefaultBackupDir for "db" inside the core path). Operations that need the
// backup folder read the core path and fail with "Required Orvane registry value not
// found" when the installation is missing.
//
// Operations that speak of "the current record" use Current(), -1 while the list is
// empty.
class TBackupFileList {
public:
    TBackupFileList();

    // The record's fields in their stored order.
    static std::vector<TFieldDef> RecordFields();
    // "qkpfiles.mt" in the program home.
    static std::string ListFilePath();

    const TMemTable& Table() const { return FTable; }
    size_t Count() const { return FTable.RecordCount(); }
    int Current() const { return FCurrent; }
    void SetCurrent(int record);

    std::string FileName(size_t record) const { return FTable.AsString(record, "FileName"); }
    bool IsParked(size_t record) const { return FTable.AsBoolean(record, "park"); }
    bool HasError(size_t record) const { return FTable.AsBoolean(record, "Error"); }
    // Toggles the keep mark of a record (the grid's badge).
    void SetParked(size_t record, bool keep);
    // Index of the record whose FileName is exactly this text, -1 when none.
    int FindExact(const std::string& fileName) const;
    // Deletes one record (rotation); the total follows.
    void DeleteRecord(size_t record);

    // The backup folder (created when missing) and a record's full path.
    std::string BackupFolder() const;
    std::string FullPath(size_t record) const;

    // Replaces the records with those of the file, copied by field name. A missing file
    // leaves the list empty; a damaged one raises the loader's message, the list empty.
    void LoadFileList(const std::string& fileName);
    // Writes the list to ListFilePath() (atomic replace).
    void SaveFileList() const;

    // Finds the record of the archive (same file) or appends one with the keep mark,
    // makes it current and refreshes it. "File %s does not exist" when there is no file.
    // An existing record keeps its own keep mark. A path the list cannot keep (holding a
    // backslash, or longer than a stored name) is not listed: logged, and false returned.
    bool AddFile(const std::string& path, bool keep);
    // Re-reads the current record's archive header. A missing or unreadable archive does
    // not fail: the record is marked invalid and its comment holds the cleaned message.
    void RefreshCurrentFile();
    // Refreshes every record under a progress window, then the total.
    void RefreshAllFiles();

    // Sum of the sizes (megabytes) of the records that have one.
    double TotalSize() const;
    // The footer text of a total: empty for exactly 0, else "%.3f Mb".
    static std::string TotalSizeText(double total);
    // Recomputes the total and hands its text to OnTotalSizeChanged.
    void UpdateTotalSize();

    // Removes the current record and saves the list; the archive stays on disk.
    void RemoveCurrent();
    // Removes every invalid record under a progress window and saves the list.
    void RemoveInvalid();
    // Removes every record, saves the list and updates the total.
    void Clear();

    // "FileName;Date:D" from the markers in the order they were set.
    static std::string SortExpression(const std::vector<TSortMarker>& markers);
    // Sorts by such an expression; the current record stays the same archive.
    void SortBy(const std::string& expression);

    // The file move of a rename: moves the current archive to the chosen path and
    // stores the new name (a bare name when it lies in the backup folder). Returns false
    // when nothing changed (same path, or the system reported the move as cancelled);
    // any other failure raises the system's text and leaves the record as it was.
    bool MoveCurrentFileTo(const std::string& chosenPath);

    // Adds every "*.qkp" archive (extension in any letter case) in the folder and the
    // folders below it that are not excluded (exact paths), with the keep mark, through
    // AddFile: an archive already listed is refreshed and keeps its own mark. The walk's
    // rules are TArchiveWalk's. Stops when *aborted becomes true; what was found stays.
    // Returns the number of archives found.
    size_t ScanFolder(const std::string& folder, const std::vector<std::string>& excluded,
                      const bool* aborted = nullptr);
    // The same over several folders with one walk (no folder is read twice); the walk's
    // OnArchive is set here.
    void ScanFolders(TArchiveWalk& walk, const std::vector<std::string>& folders);

    // What the window does at creation: load the stored list, or at the first start scan
    // the backup folder; then the start-up pass (refresh changed records, keep mark for
    // records of older lists). Failures are shown with ShowErrorBox and logged; the list
    // keeps what it has.
    void LoadAtStartup();
    // What the window does at destruction: saves a non-empty list; a failure is shown
    // with ShowErrorBox ("Error saving file list: %s") and logged.
    void SaveAtExit();

    // The window's hooks: the footer of the size column, and enabling its actions while
    // a long list operation runs.
    std::function<void(const std::string&)> OnTotalSizeChanged;
    std::function<void(bool)> SetActionsEnabled;
    // The window's busy flag: while set, a posted size does not update the total.
    bool FBusy = false;
    // The list file could not be read nor moved aside: it is not written over.
    bool FKeepListFile = false;
    void KeepDamagedList(const std::string& listFile);

private:
    // Removes the full path from a message (letter case as the platform compares
    // names), trims it and folds runs of blanks.
    static std::string CleanErrorText(const std::string& message, const std::string& fullPath);
    void AfterPost(size_t record);
    int FindSameFile(const std::string& fullPath, const std::string& backupFolder) const;

    TMemTable FTable;
    int FCurrent = -1;
};
