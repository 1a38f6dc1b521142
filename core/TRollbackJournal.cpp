#include "core/TRollbackJournal.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "core/TOVFileStream.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

#include <algorithm>
#include <cstdio>
#include <lzma.h>

// Journal file: records one after another, each
//   <tag> ' ' <crc32 of body, 8 hex digits> ' ' <body length> ':' <body> '\n'
// tag "H": header, body "1 <n>:<operation> <n>:<cleanup folder>" (first record);
// tag "E": entry, body "<op> <attr> <date> <n>:<real name> <n>:<temp name>";
// tag "X": the last entry's action did not happen, body "<number of entries before it>".
// Texts carry their length, so names may hold any byte.

namespace {

const size_t MaxBody = 1 << 20;

std::string Counted(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

uint32_t Crc(const std::string& s) { return lzma_crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0); }

// A small reader over a record body or the whole file.
struct TCursor {
    const std::string& Text;
    size_t Pos = 0;
    bool Ok = true;

    bool Char(char c) {
        if (Ok && Pos < Text.size() && Text[Pos] == c) {
            ++Pos;
            return true;
        }
        Ok = false;
        return false;
    }
    int64_t Number() {
        size_t start = Pos;
        if (Pos < Text.size() && Text[Pos] == '-') ++Pos;
        while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9' && Pos - start < 18) ++Pos;
        auto v = ParseInteger(Text.substr(start, Pos - start));
        if (!v) Ok = false;
        return v.value_or(0);
    }
    std::string Bytes(size_t n) {
        if (!Ok || Text.size() - Pos < n) {
            Ok = false;
            return std::string();
        }
        std::string r = Text.substr(Pos, n);
        Pos += n;
        return r;
    }
    std::string CountedText() {
        int64_t n = Number();
        Char(':');
        if (n < 0 || size_t(n) > MaxBody) Ok = false;
        return Ok ? Bytes(size_t(n)) : std::string();
    }
};

void Status(const TStatusEvent& onStatus, const std::string& text) {
    if (!onStatus) return;
    bool abort = false; // a rollback cannot be aborted
    onStatus(false, abort, text, false);
}

void SetDateOf(const std::string& path, int32_t date) {
    if (date == 0) return;
    TOVFileStream f(path, fmOpenReadWrite);
    f.SetDate(uint32_t(date));
}

} // namespace

TRollbackJournal::TRollbackJournal() = default;

TRollbackJournal::TRollbackJournal(const std::string& folder, const std::string& operation,
                                   const std::string& cleanupFolder)
    : FOperation(operation), FCleanupFolder(cleanupFolder) {
    for (int n = 0;; ++n) {
        FPath = GetPathRelativeTo(folder, operation + "-" + std::to_string(n) + ".journal");
        if (!Platform().FileExists(FPath)) break;
    }
    FFile = std::make_unique<TOVFileStream>(FPath, fmCreate);
    WriteRecord("H1 " + Counted(operation) + " " + Counted(cleanupFolder));
    Platform().SyncDirectory(folder);
}

TRollbackJournal::~TRollbackJournal() = default;

void TRollbackJournal::WriteRecord(const std::string& tagAndBody) {
    if (!FFile) return;
    std::string body = tagAndBody.substr(1);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", Crc(body));
    std::string rec = tagAndBody.substr(0, 1) + " " + crc + " " + Counted(body) + "\n";
    FFile->Seek(0, 2);
    FFile->WriteExact(rec.data(), int64_t(rec.size()));
    FFile->Sync();
}

void TRollbackJournal::Append(const TRestoreFileRecord& e) {
    WriteRecord("E" + std::to_string(e.Op) + " " + std::to_string(e.Attr) + " " + std::to_string(e.Date) + " " +
                Counted(e.RealName) + " " + Counted(e.TempName));
    FEntries.push_back(e);
}

void TRollbackJournal::DropLast() {
    if (FEntries.empty()) return;
    FEntries.pop_back();
    WriteRecord("X" + std::to_string(FEntries.size()));
}

void TRollbackJournal::Finish() {
    if (!FFile) return;
    FFile.reset();
    Platform().DeleteFile(FPath);
    Platform().SyncDirectory(ExtractFileDir(FPath));
}

std::unique_ptr<TRollbackJournal> TRollbackJournal::Load(const std::string& path) {
    std::string data;
    {
        TOVFileStream in(path, fmOpenRead | fmShareDenyWrite);
        int64_t size = in.Size();
        if (size > int64_t(256) << 20) throw EOrvError(OrvFormat(msg::InvalidJournal, path));
        data.resize(size_t(size));
        if (size) in.ReadExact(data.data(), size);
    }
    auto j = std::make_unique<TRollbackJournal>();
    j->FPath = path;
    TCursor file{data};
    bool haveHeader = false;
    while (file.Pos < data.size()) {
        size_t start = file.Pos;
        std::string tag = file.Bytes(1);
        file.Char(' ');
        std::string crcText = file.Bytes(8);
        file.Char(' ');
        std::string body = file.CountedText();
        file.Char('\n');
        char expected[16];
        std::snprintf(expected, sizeof expected, "%08x", Crc(body));
        if (!file.Ok || crcText != expected) {
            // A torn tail: the process died while writing this record, so the action it
            // announced never started. Without a header nothing was ever recorded.
            WriteLog(OrvFormat("journal %s: ignoring an incomplete record at offset %d", path, int64_t(start)));
            break;
        }
        TCursor b{body};
        if (tag == "H" && !haveHeader) {
            b.Number();
            b.Char(' ');
            j->FOperation = b.CountedText();
            b.Char(' ');
            j->FCleanupFolder = b.CountedText();
            haveHeader = b.Ok;
        } else if (tag == "E" && haveHeader) {
            TRestoreFileRecord e;
            e.Op = uint8_t(b.Number());
            b.Char(' ');
            e.Attr = int32_t(b.Number());
            b.Char(' ');
            e.Date = int32_t(b.Number());
            b.Char(' ');
            e.RealName = b.CountedText();
            b.Char(' ');
            e.TempName = b.CountedText();
            if (b.Ok) j->FEntries.push_back(e);
        } else if (tag == "X" && haveHeader) {
            int64_t keep = b.Number();
            if (b.Ok && keep >= 0 && size_t(keep) <= j->FEntries.size()) j->FEntries.resize(size_t(keep));
        } else {
            b.Ok = false;
        }
        if (!b.Ok) throw EOrvError(OrvFormat(msg::InvalidJournal, path));
    }
    // Further records go to the same file, so a rollback that dies can be run again.
    j->FFile = std::make_unique<TOVFileStream>(path, fmOpenReadWrite | fmShareExclusive);
    return j;
}

void MoveAsideForRollback(TRollbackJournal& rollback, const std::string& folder, const std::string& path) {
    TPlatform& p = Platform();
    TRestoreFileRecord e;
    e.RealName = path;
    e.TempName = GetPathRelativeTo(folder, MakeTempFileName(folder));
    e.Attr = p.GetAttributes(path);
    e.Op = rbMovedAside;
    e.Date = int32_t(p.GetFileDate(path));
    rollback.Append(e);
    try {
        p.SetAttributes(path, 0);
        WriteLog(OrvFormat("renaming %s to %s", e.RealName, e.TempName));
        if (!p.MoveFile(e.RealName, e.TempName)) RaiseMoveError(msg::ErrorRenamingPath, e.RealName, e.TempName, p.LastError());
    } catch (...) {
        rollback.DropLast();
        throw;
    }
}

void AddCreatedDirEntry(TRollbackJournal& rollback, const std::string& path) {
    TRestoreFileRecord e;
    e.RealName = path;
    e.Op = rbCreatedDir;
    rollback.Append(e);
}

void AddCreatedFileEntry(TRollbackJournal& rollback, const std::string& path) {
    TRestoreFileRecord e;
    e.RealName = path;
    e.Op = rbCreatedFile;
    rollback.Append(e);
}

void AddAttributesEntry(TRollbackJournal& rollback, const std::string& path) {
    TRestoreFileRecord e;
    e.RealName = path;
    e.Op = rbAttributes;
    e.Attr = Platform().GetAttributes(path);
    rollback.Append(e);
}

void AddRegistryValueEntry(TRollbackJournal& rollback, const std::string& key, const std::string& name) {
    TRestoreFileRecord e;
    e.Op = rbRegistryValue;
    e.RealName = key + "\n" + name;
    auto old = Platform().RegReadString(key, name);
    e.Attr = old ? 1 : 0;
    e.TempName = old.value_or("");
    rollback.Append(e);
}

bool DeleteDirTree(const std::string& path) {
    TPlatform& p = Platform();
    if (!p.DirectoryExists(path)) return !p.FileExists(path);
    return p.DeleteTree(path);
}

void RollbackRestore(TRollbackJournal& rollback, const TStatusEvent& onStatus) {
    TPlatform& p = Platform();
    const TRestoreScript& list = rollback.Entries();
    for (size_t i = list.size(); i-- > 0;) {
        const TRestoreFileRecord& e = list[i];
        switch (e.Op) {
        case rbMovedAside: {
            bool isDir = (uint32_t(e.Attr) & faDirectory) != 0;
            // A missing temporary means the move aside never happened, or this entry was
            // already put back by an earlier rollback that died later on.
            if (!p.FileExists(e.TempName) && !p.DirectoryExists(e.TempName)) {
                // The attributes may have been cleared just before the move.
                if (e.Attr >= 0 && p.GetAttributes(e.RealName) >= 0) p.SetAttributes(e.RealName, uint32_t(e.Attr));
                WriteLog(OrvFormat("rollback: nothing to put back for %s", e.RealName));
                break;
            }
            if (isDir) {
                Status(onStatus, OrvFormat(msg::RollingBackDir, e.RealName));
                WriteLog(OrvFormat("rollback: renaming directory %s to %s", e.TempName, e.RealName));
                p.SetAttributes(e.RealName, 0);
                DeleteDirTree(e.RealName);
                p.SetAttributes(e.TempName, uint32_t(e.Attr));
                if (!p.MoveFile(e.TempName, e.RealName)) RaiseMoveError(msg::ErrorRenamingDirRollback, e.TempName, e.RealName, p.LastError());
            } else {
                WriteLog(OrvFormat("rollback: renaming file %s to %s", e.TempName, e.RealName));
                Status(onStatus, OrvFormat(msg::RollingBackFile, e.RealName));
                p.SetAttributes(e.RealName, 0);
                // Date and attributes go onto the saved copy before it moves back, so that the
                // file is whole the moment it is in place.
                SetDateOf(e.TempName, e.Date);
                p.SetAttributes(e.TempName, e.Attr < 0 ? 0u : uint32_t(e.Attr));
                if (!p.MoveFile(e.TempName, e.RealName)) RaiseMoveError(msg::ErrorRenamingRollback, e.TempName, e.RealName, p.LastError());
            }
            break;
        }
        case rbCreatedDir:
            if (p.DirectoryExists(e.RealName)) {
                WriteLog(OrvFormat("rollback: deleting directory %s", e.RealName));
                Status(onStatus, OrvFormat(msg::DeletingDir, e.RealName));
                p.SetAttributes(e.RealName, 0);
                if (!DeleteDirTree(e.RealName)) throw EOrvError(OrvFormat(msg::ErrorDeletingDirRollback, e.RealName));
            }
            break;
        case rbCreatedFile:
            if (p.FileExists(e.RealName)) {
                WriteLog(OrvFormat("rollback: deleting file %s", e.RealName));
                p.SetAttributes(e.RealName, 0);
                if (!p.DeleteFile(e.RealName))
                    throw EOrvError(
                        OrvFormat(msg::ErrorDeletingFileRollback, e.RealName, SystemErrorText(p.LastError())));
            }
            break;
        case rbAttributes:
            if (e.Attr >= 0 && p.GetAttributes(e.RealName) >= 0) {
                WriteLog(OrvFormat("rollback: resetting attributes of %s", e.RealName));
                p.SetAttributes(e.RealName, uint32_t(e.Attr));
            }
            break;
        case rbRegistryValue: {
            size_t cut = e.RealName.find('\n');
            if (cut == std::string::npos) break;
            std::string key = e.RealName.substr(0, cut), name = e.RealName.substr(cut + 1);
            WriteLog(OrvFormat("rollback: resetting registry value %s", name));
            if (!p.RegKeyExists(key)) break;
            if (e.Attr) p.RegWriteString(key, name, e.TempName);
            else if (p.RegValueExists(key, name)) p.RegDeleteValue(key, name);
            break;
        }
        default: break;
        }
    }
}

void RecoverInterruptedOperations(const std::string& workFolder) {
    TPlatform& p = Platform();
    std::vector<std::string> names;
    if (!p.ListDirectory(workFolder, names)) return;
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (ExtractFileExt(name) != ".journal") continue;
        std::string path = GetPathRelativeTo(workFolder, name);
        std::unique_ptr<TRollbackJournal> j;
        try {
            j = TRollbackJournal::Load(path);
        } catch (const std::exception& e) {
            WriteLog(e.what());
            throw;
        }
        WriteLog(OrvFormat("----------------------------------- rolling back the interrupted %s (%s)", j->Operation(),
                           path));
        try {
            RollbackRestore(*j, nullptr);
        } catch (const std::exception& e) {
            std::string keep = j->CleanupFolder().empty() ? workFolder : j->CleanupFolder();
            throw EOrvError(OrvFormat(msg::RecoveryFailed, j->Operation(), keep, path, e.what()));
        }
        std::string cleanup = j->CleanupFolder();
        j->Finish();
        if (!cleanup.empty()) {
            WriteLog(OrvFormat("deleting directory %s", cleanup));
            DeleteDirTree(cleanup);
        }
        WriteLog("----------------------------------- rollback: done");
    }
}

bool FolderNeededByJournal(const std::string& workFolder, const std::string& folder) {
    TPlatform& p = Platform();
    std::vector<std::string> names;
    if (!p.ListDirectory(workFolder, names)) return false;
    std::string f = IncludeTrailingSeparator(NativePath(folder));
    for (const auto& name : names) {
        if (ExtractFileExt(name) != ".journal") continue;
        try {
            auto j = TRollbackJournal::Load(GetPathRelativeTo(workFolder, name));
            if (IncludeTrailingSeparator(NativePath(j->CleanupFolder())) == f) return true;
            for (const auto& e : j->Entries())
                if (!e.TempName.empty() && NativePath(e.TempName).compare(0, f.size(), f) == 0) return true;
        } catch (...) {
            return true; // an unreadable journal may need anything
        }
    }
    return false;
}
