#include "list/TBackupFileList.h"

#include "archive/TArchiveReader.h"
#include "archive/TArchiveTypes.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "core/TUserInterface.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

#include <algorithm>
#include <cstdio>

namespace {

// Longest stored file name: 260 characters of up to four UTF-8 bytes each.
constexpr uint32_t FileNameBytes = 260 * 4;

// An archive whose path the list cannot store is left out of the list.
constexpr const char* NameNotKept = "skipping file %s: the list cannot keep its name";

std::string FoldCase(const std::string& s) {
    return Platform().NamesIgnoreCase() ? LowerCase(s) : s;
}

// The archive's last-modification stamp as the list stores it; -1 for a missing file.
int32_t FileStamp(const std::string& path) {
    if (!Platform().FileExists(path)) return -1;
    return static_cast<int32_t>(Platform().GetFileDate(path));
}

// A progress window without a button for one list operation, closed on every way out.
class TListProgress {
public:
    explicit TListProgress(const std::string& text) { FHandle = UI().ShowProgress(text, nullptr); }
    ~TListProgress() { UI().HideProgress(FHandle); }

private:
    uint32_t FHandle = 0;
};

// Disables the window's actions for one list operation and enables them again.
class TActionsOff {
public:
    explicit TActionsOff(const std::function<void(bool)>& set) : FSet(set) {
        if (FSet) FSet(false);
    }
    ~TActionsOff() {
        if (FSet) FSet(true);
    }

private:
    const std::function<void(bool)>& FSet;
};

} // namespace

TBackupFileList::TBackupFileList() : FTable(RecordFields()) {}

std::vector<TFieldDef> TBackupFileList::RecordFields() {
    return {
        {"Date", TFieldType::DateTime, 0},
        {"Comments", TFieldType::Memo, 0},
        {"FileName", TFieldType::String, FileNameBytes},
        {"Error", TFieldType::Boolean, 0},
        {"timestamp", TFieldType::Integer, 0},
        {"filesize", TFieldType::Float, 0},
        {"park", TFieldType::Boolean, 0},
    };
}

std::string TBackupFileList::ListFilePath() {
    return ProgramHomeFile(msg::ListFileName);
}

void TBackupFileList::SetCurrent(int record) {
    if (Count() == 0) {
        FCurrent = -1;
        return;
    }
    FCurrent = std::clamp(record, 0, static_cast<int>(Count()) - 1);
}

void TBackupFileList::SetParked(size_t record, bool keep) {
    FTable.SetValue(record, "park", keep);
    AfterPost(record);
}

int TBackupFileList::FindExact(const std::string& fileName) const {
    for (size_t r = 0; r < Count(); ++r)
        if (FileName(r) == fileName) return static_cast<int>(r);
    return -1;
}

void TBackupFileList::DeleteRecord(size_t record) {
    FTable.Delete(record);
    if (FCurrent > static_cast<int>(record)) --FCurrent;
    SetCurrent(FCurrent);
    UpdateTotalSize();
}

std::string TBackupFileList::BackupFolder() const {
    return GetDefaultBackupDir(GetPathRelativeTo(GetCoreDir(), "db"));
}

std::string TBackupFileList::FullPath(size_t record) const {
    return GetPathRelativeTo(BackupFolder(), FileName(record));
}

// ---- storage ---------------------------------------------------------------------------

void TBackupFileList::LoadFileList(const std::string& fileName) {
    FTable.Clear();
    FCurrent = -1;
    if (!Platform().FileExists(fileName)) return;
    FTable.LoadFromFileByName(fileName);
    SetCurrent(0);
}

void TBackupFileList::SaveFileList() const {
    FTable.SaveToFile(ListFilePath(), true);
}

void TBackupFileList::LoadAtStartup() {
    const std::string listFile = ListFilePath();
    if (Platform().FileExists(listFile)) {
        try {
            LoadFileList(listFile);
        } catch (const std::exception& e) {
            std::string text = OrvFormat(msg::ErrorLoadingFileList, e.what());
            ShowErrorBox(text);
            WriteLog(text);
            KeepDamagedList(listFile);
        }
    } else {
        // First start: whatever archives the backup folder already holds join the list.
        // Without a documents folder this is the one below the core path that every
        // other part of the program uses; a made-up fallback name would be created as a
        // folder in the current directory here, where any name is a valid one.
        try {
            // The backup folder's own file system only: a network share or a disk
            // mounted below it is no part of it.
            TArchiveWalk walk({}, nullptr);
            walk.OneFileSystem = true;
            walk.OnTick = [](const std::string&, size_t) { UI().ProcessEvents(); };
            ScanFolders(walk, {BackupFolder()});
        } catch (const std::exception& e) {
            ShowErrorBox(e.what());
            WriteLog(e.what());
        }
    }
    if (Count() == 0) return;
    try {
        // Records whose archive changed since their last refresh are read again; records
        // of a list written before the keep mark existed are kept out of rotation. A bare
        // file name stays bare: it lies in the backup folder, as the rename stores it.
        const std::string folder = BackupFolder();
        for (size_t r = 0; r < Count(); ++r) {
            FCurrent = static_cast<int>(r);
            int32_t now = FileStamp(GetPathRelativeTo(folder, FileName(r)));
            if (FTable.IsNull(r, "timestamp") || FTable.AsInteger(r, "timestamp") != now)
                RefreshCurrentFile();
            if (FTable.IsNull(r, "park")) SetParked(r, true);
            UI().ProcessEvents();
        }
        SetCurrent(0);
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
        WriteLog(e.what());
    }
}

// The list is saved over its file when the program ends; a file that could not be read is
// moved out of the way first, so that whatever it still holds can be looked at or mended.
// When it cannot be moved, the list is not saved this time rather than overwrite it.
void TBackupFileList::KeepDamagedList(const std::string& listFile) {
    std::string kept = listFile + ".damaged";
    for (int n = 2; Platform().FileExists(kept) || Platform().DirectoryExists(kept); ++n) kept = listFile + ".damaged-" + std::to_string(n);
    std::string text;
    if (Platform().MoveFile(listFile, kept)) {
        text = OrvFormat(msg::DamagedListKept, listFile, kept);
    } else {
        FKeepListFile = true;
        text = OrvFormat(msg::DamagedListNotMoved, listFile, Platform().ErrorText(Platform().LastError()));
    }
    WriteLog(text);
    if (!TActivityLog::Instance().IsOpen()) std::fprintf(stderr, "%s\n", text.c_str());
}

void TBackupFileList::SaveAtExit() {
    if (Count() == 0 || FKeepListFile) return;
    try {
        SaveFileList();
    } catch (const std::exception& e) {
        std::string text = OrvFormat(msg::ErrorSavingFileList, e.what());
        ShowErrorBox(text);
        WriteLog(text);
    }
}

// ---- adding and refreshing ---------------------------------------------------------------

int TBackupFileList::FindSameFile(const std::string& fullPath,
                                  const std::string& backupFolder) const {
    for (size_t r = 0; r < Count(); ++r)
        if (SameFilePath(GetPathRelativeTo(backupFolder, FileName(r)), fullPath))
            return static_cast<int>(r);
    return -1;
}

bool TBackupFileList::AddFile(const std::string& path, bool keep) {
    // The list reads a backslash as a folder separator (lists written on Windows) and
    // stores no longer name: such an archive would be listed under another file's name
    // or make the list unsavable.
    if (path.find('\\') != std::string::npos || path.size() > FileNameBytes) {
        WriteLog(OrvFormat(NameNotKept, PrintableText(path)));
        return false;
    }
    const std::string folder = BackupFolder();
    const std::string full = GetPathRelativeTo(folder, path);
    if (!Platform().FileExists(full)) throw EOrvError(OrvFormat(msg::FileNotExists, path));
    int found = FindSameFile(full, folder);
    if (found < 0) {
        size_t r = FTable.Append();
        try {
            FTable.SetValue(r, "FileName", path);
            FTable.SetValue(r, "park", keep);
        } catch (...) {
            FTable.Delete(r);
            throw;
        }
        found = static_cast<int>(r);
    }
    FCurrent = found;
    RefreshCurrentFile();
    return true;
}

std::string TBackupFileList::CleanErrorText(const std::string& message,
                                            const std::string& fullPath) {
    std::string text = message;
    if (!fullPath.empty()) {
        const std::string needle = FoldCase(fullPath);
        for (size_t p; (p = FoldCase(text).find(needle)) != std::string::npos;)
            text.erase(p, fullPath.size());
    }
    text = Trim(text);
    // "...: <path>" leaves its separator at the end.
    while (!text.empty() && text.back() == ':') text = Trim(text.substr(0, text.size() - 1));
    std::string out;
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

void TBackupFileList::RefreshCurrentFile() {
    if (Count() == 0 || FCurrent < 0) return;
    const std::string folder = BackupFolder();
    const size_t r = static_cast<size_t>(FCurrent);
    const std::string name = FileName(r);
    if (name.empty()) return;
    const std::string full = GetPathRelativeTo(folder, name);

    TBackupFileInfo info;
    bool valid = true;
    std::string comment;
    try {
        ReadBackupFileInfo(full, info);
        comment = info.Comments;
    } catch (const std::exception& e) {
        valid = false;
        comment = CleanErrorText(e.what(), full);
    }
    // All fields are set on a copy first, so a value that does not fit leaves the
    // record as it was.
    TMemTable edit(RecordFields());
    size_t e = edit.Append();
    if (valid) edit.SetValue(e, "Date", info.Created);
    edit.SetValue(e, "Comments", comment);
    edit.SetValue(e, "Error", !valid);
    if (info.FileSize > 0)
        edit.SetValue(e, "filesize", static_cast<double>(info.FileSize) / 1048576.0);
    edit.SetValue(e, "timestamp", FileStamp(full));
    for (const char* field : {"Date", "Comments", "Error", "filesize", "timestamp"})
        FTable.SetValue(r, field, edit.Value(e, field));
    AfterPost(r);
}

void TBackupFileList::RefreshAllFiles() {
    const int current = FCurrent;
    TActionsOff off(SetActionsEnabled);
    {
        TListProgress progress(msg::RefreshingFileInfo);
        const bool wasBusy = FBusy;
        FBusy = true;
        try {
            for (size_t r = 0; r < Count(); ++r) {
                FCurrent = static_cast<int>(r);
                RefreshCurrentFile();
                UI().ProcessEvents();
            }
        } catch (...) {
            FBusy = wasBusy;
            SetCurrent(current);
            throw;
        }
        FBusy = wasBusy;
        UpdateTotalSize();
    }
    SetCurrent(current);
}

// ---- total ---------------------------------------------------------------------------------

double TBackupFileList::TotalSize() const {
    double sum = 0.0;
    for (size_t r = 0; r < Count(); ++r)
        if (!FTable.IsNull(r, "filesize")) sum += FTable.AsFloat(r, "filesize");
    return sum;
}

std::string TBackupFileList::TotalSizeText(double total) {
    if (total == 0.0) return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f Mb", total);
    return buf;
}

void TBackupFileList::UpdateTotalSize() {
    if (OnTotalSizeChanged) OnTotalSizeChanged(TotalSizeText(TotalSize()));
}

void TBackupFileList::AfterPost(size_t record) {
    if (!FBusy && !FTable.IsNull(record, "filesize")) UpdateTotalSize();
}

// ---- removing --------------------------------------------------------------------------------

void TBackupFileList::RemoveCurrent() {
    if (Count() == 0 || FCurrent < 0) return;
    DeleteRecord(static_cast<size_t>(FCurrent));
    SaveFileList();
}

void TBackupFileList::RemoveInvalid() {
    TListProgress progress(msg::RemovingInvalidFiles);
    std::string keepName = FCurrent >= 0 ? FileName(static_cast<size_t>(FCurrent)) : std::string();
    for (size_t r = 0; r < Count();) {
        if (HasError(r)) {
            FTable.Delete(r);
            UpdateTotalSize();
        } else {
            ++r;
        }
        UI().ProcessEvents();
    }
    // Back to the record that was current, when it is still there.
    int again = FindExact(keepName);
    SetCurrent(again >= 0 ? again : 0);
    SaveFileList();
}

void TBackupFileList::Clear() {
    FTable.Clear();
    FCurrent = -1;
    SaveFileList();
    UpdateTotalSize();
}

// ---- sorting -----------------------------------------------------------------------------------

std::string TBackupFileList::SortExpression(const std::vector<TSortMarker>& markers) {
    std::string expr;
    for (const TSortMarker& m : markers) {
        if (!expr.empty()) expr += ';';
        expr += m.FieldName;
        if (m.Descending) expr += ":D";
    }
    return expr;
}

void TBackupFileList::SortBy(const std::string& expression) {
    std::vector<TSortKey> keys;
    size_t start = 0;
    while (start <= expression.size()) {
        size_t end = expression.find(';', start);
        if (end == std::string::npos) end = expression.size();
        std::string part = Trim(expression.substr(start, end - start));
        if (!part.empty()) {
            TSortKey key;
            size_t colon = part.find(':');
            key.Field = Trim(part.substr(0, colon));
            if (colon != std::string::npos)
                key.Descending = SameText(Trim(part.substr(colon + 1)), "D");
            keys.push_back(key);
        }
        start = end + 1;
    }
    if (keys.empty()) return;
    std::string currentName =
        FCurrent >= 0 ? FileName(static_cast<size_t>(FCurrent)) : std::string();
    FTable.Sort(keys);
    int again = FindExact(currentName);
    SetCurrent(again >= 0 ? again : 0);
}

// ---- rename
// ---------------------------------------------------------------------------------------

bool TBackupFileList::MoveCurrentFileTo(const std::string& chosenPath) {
    if (Count() == 0 || FCurrent < 0) return false;
    const size_t r = static_cast<size_t>(FCurrent);
    const std::string folder = BackupFolder();
    const std::string from = GetPathRelativeTo(folder, FileName(r));
    const std::string to = NativePath(chosenPath);
    if (SameFilePath(from, to)) return false;
    std::string stored = to;
    if (SameFilePath(IncludeTrailingSeparator(ExtractFileDir(to)),
                     IncludeTrailingSeparator(folder)))
        stored = ExtractFileName(to);

    if (!Platform().MoveFile(from, to)) {
        int code = Platform().LastError();
        if (code == ErrorCancelled) return false;
        throw EOrvError(SystemErrorText(code));
    }
    FTable.SetValue(r, "FileName", stored);
    // The move replaced whatever file was at the new path; a record of that file now
    // describes this archive and goes, so every archive stays listed once.
    for (size_t o = 0; o < Count();) {
        if (o != static_cast<size_t>(FCurrent) &&
            SameFilePath(GetPathRelativeTo(folder, FileName(o)), to)) {
            FTable.Delete(o);
            if (FCurrent > static_cast<int>(o)) --FCurrent;
        } else {
            ++o;
        }
    }
    AfterPost(static_cast<size_t>(FCurrent));
    return true;
}

// ---- folder scan
// -----------------------------------------------------------------------------------

size_t TBackupFileList::ScanFolder(const std::string& folder, const std::vector<std::string>& excluded,
                                   const bool* aborted) {
    TArchiveWalk walk(excluded, aborted);
    walk.OnTick = [](const std::string&, size_t) { UI().ProcessEvents(); };
    ScanFolders(walk, {NativePath(folder)});
    return walk.Found();
}

void TBackupFileList::ScanFolders(TArchiveWalk& walk, const std::vector<std::string>& folders) {
    walk.OnArchive = [this](const std::string& path) {
        // A name the list cannot keep is left out, and the scan goes on.
        try {
            if (!AddFile(path, true)) return false;
        } catch (...) {
            // An archive deleted while the scan ran is no failure of the scan.
            if (!Platform().FileExists(path)) return false;
            throw;
        }
        return true;
    };
    for (const std::string& folder : folders) {
        if (walk.Stopped()) break;
        walk.Walk(folder);
    }
}
