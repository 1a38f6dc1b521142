#include "restore/ArchiveExtraction.h"

#include "archive/TArchiveReader.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TCrashHandler.h"
#include "core/StoredNames.h"
#include "core/TInstallPaths.h"
#include "core/TInstallState.h"
#include "core/TOVFileStream.h"
#include "database/ThreadServices.h"
#include "platform/THeldFolder.h"
#include "platform/TPlatform.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// A record of at least this many bytes takes a while to unpack: the log lines before it go
// out first (the restore holds its lines back in blocks).
constexpr int64_t LongRecordSize = 1 << 20;

void CheckExists(const std::string& fileName) {
    // Anything else that is there (a pipe, a device) is refused by the open, naming it.
    if (Platform().FileIdentity(fileName).empty()) throw EOrvError(OrvFormat(msg::BackupNotExists, fileName));
}

// The engine reaches its files by their paths: a path given to it must lead, through no
// link, to what was made beneath the held folder (its identity), or the extraction stops.
void LeadsTo(const std::string& path, const std::string& identity) {
    const auto at = Platform().Look(path);
    if (!at || at->Kind == TPlatform::TLook::Link || identity.empty() || at->Identity != identity)
        throw EOrvError(OrvFormat(msg::ChangedDuringRestore, path, std::string("it was replaced")));
}
void LeadsTo(const std::string& folder, const std::optional<TPlatform::TLook>& held) {
    if (!held || Platform().FolderIdentity(folder) != held->Identity)
        throw EOrvError(OrvFormat(msg::ChangedDuringRestore, folder, std::string("the folder is gone or was replaced")));
}

// Reads records until the first one that carries data; the stream is left at its data.
void FirstFileRecord(TOVFileStream& s, const TBackupFileInfo& info, TArchivedFile& rec) {
    do {
        ReadArchiveRecord(s, info.RecordVersion, rec);
    } while (rec.RecordKind == rkEmptyDir || rec.RecordKind == rkCreateDir);
}

// A temporary of the work folder made where nothing may stand: its name was not listed in
// the folder when it was chosen, so whatever stands there now (if only a link) is somebody
// else's, and the extraction stops. Made by its name in the folder held open (folder), so
// that a work folder swapped for a link meanwhile is never written through.
std::optional<TOVFileStream>& MakeTemp(std::optional<TOVFileStream>& out, int folder, const std::string& path) {
    out.emplace(folder, ExtractFileName(path), path);
    return out;
}

// Where the temporaries of plain records are made. The files of a folder that is not there
// yet go, under their own names, into a folder made for them in the work folder (one per run
// of records into that folder, at most FolderFiles files): the restore puts that folder into
// place with them in one move, so that each of them is made once, among few others, and
// never moved on its own. Every other file gets a temporary of the work folder itself.
class TTempPlaces {
public:
    TTempPlaces(TTempFileNames& names, TRestoreScript& script) : FNames(names), FScript(script) {}
    ~TTempPlaces() {
        if (FHandle >= 0) Platform().CloseFile(FHandle);
    }
    TTempPlaces(const TTempPlaces&) = delete;
    TTempPlaces& operator=(const TTempPlaces&) = delete;

    // Names the temporary of the script's file entry at entry (its RealName set), making the
    // folder of a new run where the file goes into a folder that is not there.
    void Place(size_t entry) {
        TPlatform& p = Platform();
        TRestoreFileRecord& e = FScript[entry];
        const std::string dir = ExtractFileDir(e.RealName);
        const std::string name = ExtractFileName(e.RealName);
        if (dir != FDir) {
            EndRun();
            FDir = dir;
            // Looked at once per folder the records go into, not per record.
            FDirMissing = !p.Look(dir) && p.LastError() == ENOENT;
        }
        if (!FDirMissing || name.empty()) {
            e.TempName = FNames.NextUnlistedPath();
            return;
        }
        if (FRunFiles == 0 || FRunFiles >= FolderFiles) {
            EndRun();
            const std::string folder = FNames.NextUnlistedPath();
            const int handle = p.MakeFolderIn(FNames.Handle(), ExtractFileName(folder));
            std::optional<TPlatform::TLook> look;
            if (handle >= 0) {
                look = p.LookAt(handle);
                p.CloseFile(handle);
            }
            if (!look) throw EOrvError(OrvFormat(msg::ErrorCreatingDir, folder) + ". " + SystemErrorText(p.LastError()));
            FRunFolder = folder;
            FRunIdentity = look->Identity;
            FRunPermissions = look->Permissions;
            FRunFirst = entry;
        }
        e.TempName = FRunFolder + "/" + name;
        e.MadeIn = FRunIdentity;
        e.MadeInPermissions = FRunPermissions;
        ++FRunFiles;
    }
    // Closes the last run (the extraction is through).
    void Finish() { EndRun(); }
    // The folder, held open, that the temporary of the entry at entry is made in, by its own
    // name (ExtractFileName of its TempName). A folder made
    // for a run that is no longer the one it was made as stops the extraction.
    int FolderOf(size_t entry) {
        const TRestoreFileRecord& e = FScript[entry];
        if (e.MadeIn.empty()) return FNames.Handle();
        TPlatform& p = Platform();
        const std::string folder = ExtractFileName(ExtractFileDir(e.TempName));
        if (FHandle >= 0 && FHandleName == folder) return FHandle;
        if (FHandle >= 0) p.CloseFile(FHandle);
        FHandle = p.OpenFolderIn(FNames.Handle(), folder);
        FHandleName = folder;
        const auto look = FHandle >= 0 ? p.LookAt(FHandle) : std::nullopt;
        if (!look || look->Identity != e.MadeIn) {
            if (FHandle >= 0) p.CloseFile(FHandle);
            FHandle = -1;
            throw EOrvError(OrvFormat(msg::ChangedDuringRestore, ExtractFileDir(e.TempName),
                                      std::string("the folder is gone or was replaced")));
        }
        return FHandle;
    }

private:
    // The files of one folder the restore makes go into place in one journal batch: a run
    // that starts within a batch's usual steps ends within the most it may take.
    static constexpr size_t FolderFiles = 256;

    void EndRun() {
        if (FRunFiles > 0) FScript[FRunFirst].MadeInFiles = FRunFiles;
        FRunFiles = 0;
    }

    TTempFileNames& FNames;
    TRestoreScript& FScript;
    std::string FDir;        // the folder of the last record placed
    bool FDirMissing = false; // whether it was not there
    std::string FRunFolder, FRunIdentity;
    TPlatform::TPermissions FRunPermissions;
    size_t FRunFirst = 0, FRunFiles = 0;
    int FHandle = -1; // the run folder last made into
    std::string FHandleName;
};

// Unpacks the data of small plain records on threads of their own while the main thread
// writes the files of the records before them: one decoder per record leaves the other
// processors idle while the files are made. The main thread reads the archive, makes every
// file and reports every failure, in the order of the records, as the extraction without
// this class would: a record's failure comes when its turn comes to be written, and the
// records queued after it are dropped.
class TUnpackAhead {
public:
    // places: where the temporaries are made; script: the entries whose files are made
    // here (Add names one).
    TUnpackAhead(std::string archiveName, TTempPlaces& places, TRestoreScript& script)
        : FArchiveName(std::move(archiveName)), FPlaces(places), FScript(script) {
        const unsigned processors = UsableProcessors();
        const unsigned threads = processors > 1 ? std::min(processors - 1, MaxThreads) : 0;
        for (unsigned i = 0; i < threads; ++i) FThreads.emplace_back([this] { Work(); });
    }
    ~TUnpackAhead() {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FStop = true;
            FQueue.clear();
        }
        FWake.notify_all();
        for (auto& t : FThreads) t.join();
    }
    TUnpackAhead(const TUnpackAhead&) = delete;
    TUnpackAhead& operator=(const TUnpackAhead&) = delete;

    // Whether rec (the archive at its data) is unpacked here: a plain file record, not
    // encrypted (a password may have to be asked for), small, and whole in the archive
    // (a record cut short fails at its turn as it would without this class).
    bool Suits(TOVFileStream& archive, const TArchivedFile& rec, int64_t archiveSize) const {
        return !FThreads.empty() && rec.RecordKind == rkFile && !rec.Crypted && rec.PackedSize >= 0 &&
               rec.PackedSize <= RecordLimit && rec.SourceSize >= 0 && rec.SourceSize <= RecordLimit &&
               archiveSize - archive.Position() >= rec.PackedSize;
    }
    // Reads rec's packed data (the archive at it) and queues its unpacking; its file is
    // made for the script's entry at entry (at its TempName) by WriteOldest.
    void Add(TOVFileStream& archive, const TArchivedFile& rec, size_t entry) {
        auto job = std::make_shared<TJob>();
        job->Rec = rec;
        job->Entry = entry;
        job->Packed.resize(size_t(rec.PackedSize));
        archive.ReadExact(job->Packed.data(), rec.PackedSize);
        bool wake;
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FQueue.push_back(job);
            wake = FQueue.size() >= WakeBatch;
        }
        // The threads are woken for a few records at a time, not for each (a record takes
        // less time to unpack than a thread takes to wake).
        if (wake) FWake.notify_one();
        FPending.push_back(job);
        FPendingBytes += Weight(rec);
    }
    bool Full() const { return FPending.size() >= Window || FPendingBytes >= WindowBytes; }
    // Makes the file of the oldest queued record once its data is unpacked; its failure
    // is raised here, and the records queued after it are dropped.
    void WriteOldest(const TPackProgressEvent& onPackProgress) {
        std::shared_ptr<TJob> job = FPending.front();
        FPending.pop_front();
        FPendingBytes -= Weight(job->Rec);
        WaitFor(*job);
        try {
            if (job->Failure) std::rethrow_exception(job->Failure);
            try {
                std::optional<TOVFileStream> made;
                TOVFileStream& out = *MakeTemp(made, FPlaces.FolderOf(job->Entry), FScript[job->Entry].TempName);
                out.WriteExact(job->Data.data(), int64_t(job->Data.size()));
                // Its date goes on here, through the open file, where the restore would set
                // it by its name.
                out.SetDate(uint32_t(job->Rec.FileDate));
                FScript[job->Entry].Made = Platform().LookAt(out.Handle());
            } catch (const EOrvError&) {
                // The files are made some records behind the log's "extracting" lines: the
                // log names the one this temporary was for.
                WriteLog(OrvFormat("the temporary %s of %s could not be written", FScript[job->Entry].TempName,
                                   PrintableText(job->Rec.Name)));
                throw;
            }
            ReportPackProgress(onPackProgress, int64_t(job->Data.size()), int64_t(job->Data.size()));
        } catch (...) {
            Drop();
            throw;
        }
    }
    void WriteAll(const TPackProgressEvent& onPackProgress) {
        while (!FPending.empty()) WriteOldest(onPackProgress);
    }
    // Raises the failure of the first record still queued whose data does not unpack, if
    // any, and drops them all: for a failure met after them, which comes second.
    void RaiseFirstFailure() {
        while (!FPending.empty()) {
            std::shared_ptr<TJob> job = FPending.front();
            FPending.pop_front();
            WaitFor(*job);
            if (job->Failure) {
                Drop();
                std::rethrow_exception(job->Failure);
            }
        }
        FPendingBytes = 0;
    }

private:
    // Threads at most, and what may wait: records, and the bytes they hold (Weight).
    static constexpr unsigned MaxThreads = 3;
    static constexpr size_t Window = 256;
    static constexpr int64_t WindowBytes = 16 << 20;
    // Larger records unpack on the main thread (their decoder has threads of its own).
    static constexpr int64_t RecordLimit = 1 << 20;

    // Records queued before the threads are woken.
    static constexpr size_t WakeBatch = 16;

    // What a queued record holds in memory at most: its packed data, then what it unpacks to
    // (whichever a crafted record makes the larger).
    static int64_t Weight(const TArchivedFile& rec) { return std::max<int64_t>(rec.PackedSize, rec.SourceSize); }

    struct TJob {
        TArchivedFile Rec;
        size_t Entry = 0; // in the script: its file and temporary's name
        std::vector<uint8_t> Packed, Data;
        std::exception_ptr Failure;
        bool Ended = false;
    };

    void Work() {
        KeepStopSignalsAway();
        for (;;) {
            std::shared_ptr<TJob> job;
            {
                std::unique_lock<std::mutex> lock(FMutex);
                FWake.wait(lock, [&] { return FStop || !FQueue.empty(); });
                if (FStop) return;
                job = FQueue.front();
                FQueue.pop_front();
            }
            try {
                UnpackArchivedData(FArchiveName, job->Rec, job->Packed, job->Data);
            } catch (...) {
                job->Failure = std::current_exception();
            }
            job->Packed = std::vector<uint8_t>();
            {
                std::lock_guard<std::mutex> lock(FMutex);
                job->Ended = true;
            }
            FDone.notify_all();
        }
    }
    // Waits until job is unpacked, waking the threads first: fewer than WakeBatch records
    // may be waiting for them.
    void WaitFor(const TJob& job) {
        std::unique_lock<std::mutex> lock(FMutex);
        if (job.Ended) return;
        FWake.notify_all();
        FDone.wait(lock, [&] { return job.Ended; });
    }
    void Drop() {
        std::lock_guard<std::mutex> lock(FMutex);
        FQueue.clear();
        FPending.clear();
        FPendingBytes = 0;
    }

    const std::string FArchiveName;
    TTempPlaces& FPlaces;
    TRestoreScript& FScript;
    std::vector<std::thread> FThreads;
    std::mutex FMutex;
    std::condition_variable FWake, FDone;
    std::deque<std::shared_ptr<TJob>> FQueue;   // to unpack, shared with the threads
    std::deque<std::shared_ptr<TJob>> FPending; // not written yet, in order (main thread)
    int64_t FPendingBytes = 0;
    bool FStop = false;
};

// The reason a failure gives: what follows the "Error message:" line of the database
// layer's texts (which name our temporaries as their subject), else the whole text.
std::string ReasonOf(const std::string& text) {
    const size_t at = text.find(msg::ErrorMessageLine);
    return at == std::string::npos ? text : text.substr(at + std::string(msg::ErrorMessageLine).size());
}

} // namespace

bool IsBackupCrypted(const std::string& fileName) {
    CheckExists(fileName);
    WriteLog(OrvFormat("----------------------------------- checking: is backup file %s crypted?", fileName));
    TOVFileStream s(fileName, fmOpenRead | fmShareDenyWrite);
    TBackupFileInfo info;
    ReadArchiveHeader(s, info);
    TArchivedFile rec;
    FirstFileRecord(s, info, rec);
    return rec.Crypted != 0;
}

bool VerifyBackupPassword(const std::string& fileName, const TPasswordRequestEvent& onPasswordRequest) {
    CheckExists(fileName);
    WriteLog(OrvFormat("verifying password for backup file %s", fileName));
    TOVFileStream s(fileName, fmOpenRead | fmShareDenyWrite);
    TConfigInfoRecord config;
    ReadConfigInfo(config);
    std::string work = GetPathRelativeTo(config.CorePath, WorkDirName);
    if (!Platform().DirectoryExists(work) && !Platform().ForceDirectories(work))
        throw EOrvError(OrvFormat(msg::ErrorCreatingDir, work));
    std::string temp = GetPathRelativeTo(work, MakeTempFileName(work));
    WriteLog(OrvFormat("temp file: %s", temp));
    TBackupFileInfo info;
    ReadArchiveHeader(s, info);
    TArchivedFile rec;
    FirstFileRecord(s, info, rec);
    bool ok = true;
    try {
        TOVFileStream out(temp, fmCreate);
        UnPackLZMA(s, out, rec.PackedSize, rec.Crypted != 0, rec.SourceSize, nullptr, onPasswordRequest);
    } catch (const std::exception& e) {
        WriteLog(e.what());
        ok = false;
    }
    if (Platform().FileExists(temp)) Platform().DeleteFile(temp);
    return ok;
}

void ProveRecordData(const std::string& archiveName, const TArchivedFile& rec, const std::string& temp,
                     const char* tmpl, const std::function<void()>& proof) {
    try {
        proof();
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        WriteLog(e.what());
        throw EOrvError(OrvFormat(tmpl, PrintableText(rec.Name), archiveName,
                                  ReplaceMacro(ReasonOf(e.what()), temp, PrintableText(rec.Name))));
    }
}

std::string RestoredPathOf(const std::string& storedName, const std::string& corePath) {
    // The backup checks the names it stores with the same rules (StoredNameFor).
    return StoredNameToPath(storedName, corePath);
}

namespace {

// The walk over the records of ExtractArchive: the temporaries take their names from
// tempNames, and ahead unpacks small records beside it.
void ExtractRecords(TOVFileStream& archive, const std::string& corePath, const THeldFolder& workFolder,
                    const THeldFolder& tempFolder,
                    TRestoreScript& script, const TPackProgressEvent& onPackProgress,
                    const TStatusEvent& onStatus, const TPasswordRequestEvent& onPasswordRequest,
                    uint16_t recordVersion, int total, const TFileProgressEvent& onFileProgress,
                    uint32_t progressWindow, std::vector<std::string>& restoredFiles, bool replace,
                    TTempFileNames& tempNames, TTempPlaces& places, TUnpackAhead& ahead) {
    TPlatform& p = Platform();
    int index = 1;
    TArchivedFile rec;
    const int64_t size = archive.Size();
    while (archive.Position() < size) {
        if (onFileProgress) onFileProgress(index, total, progressWindow);
        ReadArchiveRecord(archive, recordVersion, rec);
        if (rec.RecordKind == rkManifest) { // checked before the extraction
            archive.Seek(rec.PackedSize, 1);
            continue;
        }
        const std::string realName = RestoredPathOf(rec.Name, corePath);

        if (rec.RecordKind == rkEmptyDir || rec.RecordKind == rkCreateDir) {
            if (!replace) {
                WriteLog(OrvFormat("-noreplace specified. Skipping directory %s", realName));
                continue;
            }
            TRestoreFileRecord e;
            e.RealName = realName;
            e.Op = rec.RecordKind == rkEmptyDir ? roClearDir : roCreateDir;
            e.Attr = rec.Attributes;
            e.Date = rec.FileDate;
            script.push_back(e);
            continue;
        }

        if (!replace && NonFolderEntryExists(realName)) {
            WriteLog(OrvFormat("File %s exists and -noreplace specified. Skipping this file", realName));
            archive.Seek(rec.PackedSize, 1);
            ++index;
            continue;
        }
        TRestoreFileRecord e;
        e.Op = roWriteFile;
        e.RealName = realName;
        // A file's is made where nothing may stand (fmCreateNew), which refuses whatever was
        // put there since the listing; a database's is made by the engine: looked at first.
        const bool plain = rec.RecordKind == rkFile || rec.RecordKind == rkMemTable;
        if (!plain) e.TempName = tempNames.NextPath();
        e.Attr = rec.Attributes;
        e.Date = rec.FileDate;
        script.push_back(std::move(e));
        if (plain) places.Place(script.size() - 1);
        const TRestoreFileRecord& entry = script.back();

        if (plain) {
            WriteLog(OrvFormat("extracting file. temp filename %s; real filename %s", entry.TempName, realName));
            // A long step follows: the log shows it while it runs.
            if (rec.SourceSize >= LongRecordSize) FlushLog();
            ReportStatus(onStatus, OrvFormat(msg::ExtractingFile, realName), true);
            if (ahead.Suits(archive, rec, size)) {
                ahead.Add(archive, rec, script.size() - 1);
                while (ahead.Full()) ahead.WriteOldest(onPackProgress);
                restoredFiles.push_back(realName);
                ++index;
                continue;
            }
            ahead.WriteAll(onPackProgress);
            {
                std::optional<TOVFileStream> made;
                UnpackArchivedFile(archive, rec, *MakeTemp(made, places.FolderOf(script.size() - 1), entry.TempName),
                                   onPackProgress, onPasswordRequest);
                script.back().Made = p.LookAt(made->Handle());
            }
            if (rec.RecordKind == rkMemTable) {
                ReportStatus(onStatus, OrvFormat("Verifying %s...", realName));
                WriteLog(OrvFormat("opening qmt %s", entry.TempName));
                ProveRecordData(archive.FileName(), rec, entry.TempName, msg::ErrorValidatingStoredFile,
                            [&] { ValidateMemTableFile(entry.TempName); });
            }
        } else {
            ahead.WriteAll(onPackProgress);
            // The data is a database backup: restore it on trial into the work folder and
            // validate the result; the trial backup goes again in any case. The engine takes
            // paths: it is given only those of files made beneath the held folders, each
            // looked at by its path right before it is given.
            const std::string backup = tempFolder.PathOf(TrialBackupName);
            WriteLog(OrvFormat("extracting file. temp filename %s; real filename %s", backup, realName));
            FlushLog();
            // Whatever stands at the fixed name that is no folder (left by a killed run, a
            // link) goes, never followed.
            auto freeBackupName = [&] {
                const auto at = tempFolder.Look(TrialBackupName);
                return !at || at->Kind == TPlatform::TLook::Folder || tempFolder.Remove(TrialBackupName);
            };
            try {
                if (!freeBackupName())
                    throw EOrvError(OrvFormat(msg::ErrorDeletingFile, backup, SystemErrorText(p.LastError())));
                std::string made;
                {
                    TOVFileStream out(tempFolder.Handle(), TrialBackupName, backup);
                    ReportStatus(onStatus, OrvFormat(msg::ExtractingFile, realName), true);
                    UnpackArchivedFile(archive, rec, out, onPackProgress, onPasswordRequest);
                    if (const auto look = p.LookAt(out.Handle())) made = look->Identity;
                }
                ReportStatus(onStatus, OrvFormat("Verifying %s (restoration stage)", realName));
                WriteLog(OrvFormat("restore qdb from %s to %s", backup, entry.TempName));
                FlushLog();
                const std::string password = RestorePasswordOf(rec.RestPassword);
                LeadsTo(backup, made);
                LeadsTo(workFolder.Path(), p.LookAt(workFolder.Handle()));
                ProveRecordData(archive.FileName(), rec, entry.TempName, msg::ErrorRestoringStoredDatabase, [&] {
                    RestoreDatabase(backup, entry.TempName, rec.PageSize, rec.UseAllSpace != 0, rec.RestUserName,
                                    password);
                });
                // What the engine made is known from here on by its look in the held folder.
                script.back().Made = workFolder.Look(ExtractFileName(entry.TempName));
                if (!script.back().Made || script.back().Made->Kind != TPlatform::TLook::File)
                    throw EOrvError(OrvFormat(msg::ChangedDuringRestore, entry.TempName,
                                              std::string("it is no longer the file extracted from the archive")));
                ReportStatus(onStatus, OrvFormat("Verifying %s (validation stage)", realName));
                WriteLog(OrvFormat("validate qdb %s", entry.TempName));
                FlushLog();
                LeadsTo(entry.TempName, script.back().Made->Identity);
                ProveRecordData(archive.FileName(), rec, entry.TempName, msg::ErrorValidatingStoredDatabase,
                                [&] { ValidateDatabase(entry.TempName, rec.RestUserName, password); });
            } catch (...) {
                WriteLog(OrvFormat("deleting file %s", backup));
                if (!freeBackupName()) WriteLog(SystemErrorText(p.LastError()));
                throw;
            }
            WriteLog(OrvFormat("deleting file %s", backup));
            if (!freeBackupName()) WriteLog(SystemErrorText(p.LastError()));
        }
        restoredFiles.push_back(realName);
        ++index;
    }
    ahead.WriteAll(onPackProgress);
    places.Finish();
}

} // namespace

void ExtractArchive(TOVFileStream& archive, const std::string& corePath, const THeldFolder& workFolder,
                    const THeldFolder& tempFolder, TRestoreScript& script, const TPackProgressEvent& onPackProgress,
                    const TStatusEvent& onStatus, const TPasswordRequestEvent& onPasswordRequest,
                    uint16_t recordVersion, int total, const TFileProgressEvent& onFileProgress,
                    uint32_t progressWindow, std::vector<std::string>& restoredFiles, bool replace) {
    TTempFileNames tempNames(workFolder);
    TTempPlaces places(tempNames, script);
    TUnpackAhead ahead(archive.FileName(), places, script);
    try {
        ExtractRecords(archive, corePath, workFolder, tempFolder, script, onPackProgress, onStatus, onPasswordRequest,
                       recordVersion, total, onFileProgress, progressWindow, restoredFiles, replace, tempNames,
                       places, ahead);
    } catch (const EAbort&) {
        throw;
    } catch (...) {
        // A record queued before the one that failed may fail too: its failure comes first.
        const std::exception_ptr later = std::current_exception();
        ahead.RaiseFirstFailure();
        std::rethrow_exception(later);
    }
}
