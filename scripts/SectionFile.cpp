#include "scripts/SectionFile.h"

#include "archive/TArchiveReader.h"
#include "archive/TArchiveTypes.h"
#include "archive/TArchiveWriter.h"
#include "archive/TPackAhead.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/THeldPlaces.h"
#include "core/TInstallPaths.h"
#include "core/TRollbackJournal.h"
#include "core/TUserInterface.h"
#include "database/TStreamedBackup.h"
#include "database/ThreadServices.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"
#include "scripts/FileCollection.h"
#include "scripts/ScriptKeywords.h"
#include "scripts/ScriptReader.h"
#include "scripts/TCollectedFile.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>

namespace {

// The fixed part and database extra a file record starts from: the record kind from the
// section's header type and, for database records, what a later restore needs.
void PrepareFileRecord(const TSectionParams& section, const std::string& fileName,
                       TArchiveFixedPart& fixed, TDbExtra& dbExtra) {
    fixed = TArchiveFixedPart{};
    dbExtra = TDbExtra{};
    fixed.RecordKind = HeaderKindOf(section.HeaderType, fileName);
    if (section.HeaderType == htQdb) {
        dbExtra.PageSize = section.PageSize;
        dbExtra.UseAllSpace = section.UseAllSpace ? 1 : 0;
        dbExtra.RestUserNameLength = int32_t(section.RestUserName.size());
        dbExtra.RestPasswordLength = 0; // the password is not stored (TArchiveWriter.h)
    }
}

// Everything one call works with.
struct TFileJob {
    const std::string& File;
    const TMainSectionParams& Main;
    const TSectionParams& Section;
    const TConfigInfoRecord& Config;
    const TStatusEvent& OnStatus;
    const TPackProgressEvent& OnPackProgress;
    const std::string& Password;
    TPackAhead* Ahead;
    const TCollectedFile* Collected;

    // The progress step a stage begins with: the callback with the stage's text, then
    // "Aborted by user" when it asks to stop.
    void Step(const std::string& stageText, bool advance = false) const {
        ReportStatus(OnStatus, MakeStatusText(Section.StatusText, Section.Name, stageText, File),
                     advance);
    }

    // Adds source (the file itself, or the backup of a database) to the archive under the
    // stored name of the collected file.
    void AddToArchive(const std::string& source) const {
        TArchiveFixedPart fixed;
        TDbExtra dbExtra;
        PrepareFileRecord(Section, File, fixed, dbExtra);
        AddFileToArchive(source, ExpandStoredName(File, Config, Section), fixed, dbExtra, Main,
                         Section, Password, OnPackProgress);
    }

    // AddToArchive of the file itself, read beneath the folder the scan found it in.
    void AddCollectedToArchive() const {
        if (!Collected) return AddToArchive(File);
        const TCollectedHandle source(*Collected);
        TArchiveFixedPart fixed;
        TDbExtra dbExtra;
        PrepareFileRecord(Section, File, fixed, dbExtra);
        AddFileToArchive(File, ExpandStoredName(File, Config, Section), fixed, dbExtra, Main, Section, Password,
                         OnPackProgress, source.Handle());
    }

    // The identity of the file the scan found, for a tool that takes its path: raises
    // (TCollectedFile::Open) when the path no longer leads to it. Empty without a scan's file.
    std::string CheckedPathIdentity() const {
        if (!Collected) return std::string();
        const TCollectedHandle file(*Collected);
        const auto look = Platform().LookAt(file.Handle());
        const std::string id = look ? look->Identity : std::string();
        const std::string real = Platform().ResolveLinks(File);
        if (id.empty() || real.empty() || Platform().FileIdentity(real) != id)
            throw EOrvError(OrvFormat(msg::CollectedFileChanged, PrintableText(File),
                                      SystemErrorText(id.empty() ? Platform().LastError() : ESTALE)));
        return id;
    }
    // After the tool: the path still led to that file (it may have read another meanwhile).
    void CheckPathStill(const std::string& identity) const {
        if (!Collected) return;
        if (CheckedPathIdentity() != identity)
            throw EOrvError(OrvFormat(msg::CollectedFileChanged, PrintableText(File), SystemErrorText(ESTALE)));
    }

    // AddToArchive of the file itself, taking the data packed ahead of its turn when there
    // is one that still stands for the file.
    void AddOwnFileToArchive() const {
        if (Ahead && Ahead->Holds(File)) {
            const TPackSettings settings = PackSettingsOf(Section.PackLevel, File);
            std::vector<uint8_t> packed;
            TPackResult result;
            if (Ahead->Take(File, settings, Password, OnPackProgress, packed, result)) {
                TArchiveFixedPart fixed;
                TDbExtra dbExtra;
                PrepareFileRecord(Section, File, fixed, dbExtra);
                if (Collected) {
                    const TCollectedHandle source(*Collected);
                    AddPackedFileToArchive(File, ExpandStoredName(File, Config, Section), fixed, dbExtra, Main,
                                           Section, packed, result, OnPackProgress, source.Handle());
                } else {
                    AddPackedFileToArchive(File, ExpandStoredName(File, Config, Section), fixed, dbExtra, Main,
                                           Section, packed, result, OnPackProgress);
                }
                return;
            }
        }
        AddCollectedToArchive();
    }

    std::string WorkFolder() const { return GetPathRelativeTo(Config.CorePath, WorkDirName); }
};

// Puts remembered attributes back on a file when the scope ends, however it ends.
class TAttributeGuard {
public:
    TAttributeGuard(const std::string& path, int32_t attributes)
        : FPath(path), FAttributes(attributes) {}
    ~TAttributeGuard() {
        if (FAttributes >= 0) Platform().SetAttributes(FPath, uint32_t(FAttributes));
    }
    TAttributeGuard(const TAttributeGuard&) = delete;
    TAttributeGuard& operator=(const TAttributeGuard&) = delete;

private:
    std::string FPath;
    int32_t FAttributes;
};

// Remembers a file's attributes and clears them, for a database service or a loader.
int32_t RememberAndClearAttributes(const std::string& path) {
    int32_t attributes = Platform().GetAttributes(path);
    Platform().SetAttributes(path, 0);
    return attributes;
}

// Deletes a temporary of a clean-up guard when it exists; a failure is only logged.
void DeleteTemporary(const std::string& path) {
    TPlatform& p = Platform();
    if (path.empty() || !p.FileExists(path)) return;
    p.SetAttributes(path, 0);
    if (!p.DeleteFile(path))
        WriteLog(OrvFormat(msg::ErrorDeletingFile, path, SystemErrorText(p.LastError())));
}

// The abort that ReportFileError raises. The user has been told already, so the handler
// of the check kinds lets it pass instead of reporting it a second time.
class EReportedAbort : public EAbort {};

void ReportNonFatal(const std::string& message, const TStatusEvent& onStatus) {
    try {
        ReportFileError(message, onStatus);
    } catch (const EAbort&) {
        throw EReportedAbort();
    }
}

// Kind 0, "file".
void AddPlainFile(const TFileJob& job) {
    job.Step(job.Main.AaText, true);
    WriteLog(OrvFormat(msg::LogAddingFile, job.File));
    job.AddOwnFileToArchive();
}

// The backup of a database streamed from the server into the archive while the same bytes
// feed a trial restore into trialCopy (see TStreamedBackup): no backup file on disk, and
// the three steps overlap. Returns false, having written nothing, when the server cannot
// stream or refuses the backup before its first byte; the caller then goes through a file.
// The record is the one the file path makes: the live file's attributes, the time the
// backup ended as its date; it stays only when the trial restore succeeded.
bool StreamDatabaseBackup(const TFileJob& job, const std::string& trialCopy, int32_t attributes) {
    const TSectionParams& s = job.Section;
    TStreamedBackup stream(job.File, trialCopy, s.PageSize, s.UseAllSpace, s.UserName, s.Password);
    if (!stream.ServerStreams()) {
        WriteLog(OrvFormat(stream.StreamingTurnedOff() ? msg::LogStreamTurnedOff : msg::LogStreamNotOffered, job.File));
        return false;
    }
    WriteLog(OrvFormat(msg::LogStreamingQdb, job.File, job.Main.OutFile, trialCopy));
    TArchiveFixedPart fixed;
    TDbExtra dbExtra;
    PrepareFileRecord(s, job.File, fixed, dbExtra);
    fixed.Attributes = attributes < 0 ? 0 : attributes;
    auto read = [&](uint8_t* buffer, size_t n) {
        size_t got = stream.Read(buffer, n, job.Main.OutFile);
        if (got == 0) {
            fixed.FileDate = int32_t(UnixToDosDateTime(int64_t(::time(nullptr))));
            // The adding step ends the file; an abort asked for there still cuts the
            // record back.
            job.Step(job.Main.AaText, true);
        }
        return got;
    };
    // The database file's size is a fair guess of its backup's size (which is smaller); it
    // only sizes the encoder and the progress.
    const int64_t sizeHint = Platform().FileSize(job.File);
    try {
        stream.Start();
        AddStreamToArchive(read, sizeHint, job.File, ExpandStoredName(job.File, job.Config, s), fixed, dbExtra,
                           job.Main, s, job.Password, job.OnPackProgress);
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        stream.Stop();
        if (!stream.Refused()) throw;
        WriteLog(OrvFormat(msg::LogStreamRefused, job.File, FlattenLogText(e.what())));
        DeleteTemporary(trialCopy);
        return false;
    }
    stream.Stop();
    WriteLog(OrvFormat(msg::LogStreamedQdb, job.File, stream.BytesDelivered()));
    return true;
}

// Kind 1, "qdb": validation, then a backup that the server streams into the archive while
// a trial restore of the same bytes makes "<name>.rest" in the work folder. A server that
// cannot stream gets the steps one after the other: backup to "<name>.qbak", trial restore
// of it to "<name>.rest", and the backup file is what the archive stores.
void BackUpDatabase(const TFileJob& job) {
    const TSectionParams& s = job.Section;
    const std::string folder = IncludeTrailingSeparator(job.WorkFolder());
    std::string name = ExtractFileName(job.File);
    std::string ext = ExtractFileExt(name);
    name.resize(name.size() - ext.size());
    const std::string backup = folder + name + ".qbak";
    const std::string testCopy = folder + name + ".rest";

    job.Step(job.Main.VaText);
    WriteLog(OrvFormat(msg::LogValidateQdb, job.File));
    // The engine opens the database by its path: that path must lead to the file the scan
    // found, before the engine reads it and still after.
    const std::string identity = job.CheckedPathIdentity();
    const int32_t attributes = RememberAndClearAttributes(job.File);
    // The clean-up guard is in force from the backup on (the system's starts at the trial
    // restore): a backup that fails half-way leaves no partial ".qbak" behind either.
    bool backupStarted = false;
    try {
        bool streamed = false;
        {
            TAttributeGuard restoreAttributes(job.File, attributes);
            ValidateDatabase(job.File, s.UserName, s.Password);
            job.Step(job.Main.BaText);
            backupStarted = true;
            if (!Platform().DirectoryExists(folder) && !Platform().ForceDirectories(folder))
                throw EOrvError(OrvFormat(msg::ErrorCreatingDir, folder));
            // The engine writes both names as it finds them: a link planted there would
            // take the backup or the trial copy out of the work folder.
            for (const std::string& own : {backup, testCopy})
                if (!FreeWorkFileName(own))
                    throw EOrvError(OrvFormat(msg::ErrorDeletingFile, own, SystemErrorText(Platform().LastError())));
            streamed = StreamDatabaseBackup(job, testCopy, attributes);
            if (!streamed) {
                WriteLog(OrvFormat(msg::LogBackingUpQdb, job.File, backup));
                BackupDatabase(job.File, backup, s.UserName, s.Password);
            }
            job.CheckPathStill(identity);
        }
        if (!streamed) {
            job.Step(job.Main.RaText);
            WriteLog(OrvFormat(msg::LogRestoringQdb, backup, testCopy));
            RestoreDatabase(backup, testCopy, s.PageSize, s.UseAllSpace, s.UserName, s.Password);

            job.Step(job.Main.AaText, true);
            WriteLog(OrvFormat(msg::LogAddingFile, backup));
            // The record carries the live file's attributes: the writer takes them from the
            // file it reads.
            if (attributes >= 0) Platform().SetAttributes(backup, uint32_t(attributes));
            TAttributeGuard clearBackup(backup, 0);
            job.AddToArchive(backup);
        }
    } catch (...) {
        if (backupStarted) {
            DeleteTemporary(backup);
            DeleteTemporary(testCopy);
        }
        throw;
    }
    DeleteTemporary(backup);
    DeleteTemporary(testCopy);
}

// Kind 2, "qmt".
void BackUpMemTable(const TFileJob& job) {
    job.Step(job.Main.OaText);
    WriteLog(OrvFormat(msg::LogValidatingQmt, job.File));
    {
        // The loader reads the table by its path: checked to lead to the file found, before
        // and after; what is stored is read beneath its folder.
        const std::string identity = job.CheckedPathIdentity();
        TAttributeGuard restoreAttributes(job.File, RememberAndClearAttributes(job.File));
        ValidateMemTableFile(job.File);
        job.CheckPathStill(identity);
    }
    job.Step(job.Main.AaText, true);
    WriteLog(OrvFormat(msg::LogAddingFile, job.File));
    job.AddCollectedToArchive();
}

// The name the database engine is given for a name in a held folder: the engine opens files by
// name only. The embedded engine, in this process, gets one that leads through the handle to
// the folder held, wherever its path leads by now (it takes the folder's real path from it);
// a server, a process of its own, gets the path the handle leads to at this moment. The last
// part either opens as that name stands then: what the engine wrote is looked at beneath the
// folder afterwards.
std::string EngineName(const THeldFolder& folder, const std::string& name) {
    if (ReadDbServer().empty()) return folder.ThroughHandle(name);
    const std::string real = Platform().ResolveLinks(folder.ThroughHandle("."));
    return real.empty() ? folder.PathOf(name) : IncludeTrailingSeparator(real) + name;
}

// Runs an engine call given EngineName's names; its error names the paths instead, as the
// user knows them.
template <class TCall>
void CallEngine(const std::vector<std::pair<std::string, std::string>>& names, TCall call) {
    try {
        call();
    } catch (const EAbort&) {
        throw;
    } catch (const EOrvError& e) {
        std::string text = e.what();
        for (const auto& [engine, path] : names)
            for (size_t at = text.find(engine); at != std::string::npos;
                 at = text.find(engine, at + path.size()))
                text.replace(at, engine.size(), path);
        throw EOrvError(text);
    }
}

// The folders a rebuild works in, held from its start: the work folder (made beneath the
// held core when missing) and the database's folder, beneath the core or, for a database
// named outside it, its own folder as named. Everything the rebuild acts on is reached by a
// name beneath them.
struct TRebuildPlaces {
    THeldFolder Work;
    THeldPlaces::TPlace Db;
    std::string File;                // the database's path: where a link at the named path leads
    std::vector<std::string> Listed; // the work folder's names at the start

    explicit TRebuildPlaces(const TFileJob& job) : Places(HeldFolders(job)) {
        TPlatform& p = Platform();
        // The start's own where it holds one (the folder it checked), else made beneath the core.
        const THeldFolder* run = RunWorkFolder();
        Work = run && run->IsOpen()
                   ? run->OpenFolder(".")
                   : MakeFoldersBeneath(THeldFolder(job.Config.CorePath), WorkDirName);
        if (!Work.IsOpen()) throw EOrvError(OrvFormat(msg::ErrorCreatingDir, job.WorkFolder()));
        Work.List(".", Listed);
        File = job.File;
        Db = Places.Locate(File);
        auto look = Db.IsOpen() ? Db.Folder.Look(Db.Name) : std::nullopt;
        // A database that is a symbolic link is rebuilt where the link leads (the link stays,
        // its target is swapped), as long as that lies in a held folder.
        if (look && look->Kind == TPlatform::TLook::Link) {
            const std::string target = p.ResolveLinks(File);
            THeldPlaces::TPlace at = target.empty() ? THeldPlaces::TPlace() : Places.Locate(target);
            if (!at.IsOpen() && !target.empty() && p.LastError() == EXDEV)
                throw EOrvError(OrvFormat(msg::LinkLeadsOutside, File, target));
            look = at.IsOpen() ? at.Folder.Look(at.Name) : std::nullopt;
            if (!look || look->Kind != TPlatform::TLook::File)
                throw EOrvError(
                    OrvFormat(msg::LinkLeadsNowhere, File,
                              target.empty() ? std::string("a missing file or a loop") : target));
            WriteLog(OrvFormat("%s is a symbolic link; rebuilding %s", File, target));
            File = target;
            Db = std::move(at);
        }
        if (!look || look->Kind != TPlatform::TLook::File)
            throw EOrvError(OrvFormat(msg::FileNotExists, File));
        Original = *look;
    }

    const TPlatform::TLook& OriginalLook() const { return Original; }
    // What stands at the database's name now.
    std::optional<TPlatform::TLook> LookAtDb() const { return Db.Folder.Look(Db.Name); }

    // A name in the work folder that was not there at the start and is free now.
    std::string FreeWorkName() {
        for (;; ++Next) {
            const std::string name = "f" + std::to_string(Next) + ".tmp";
            if (std::find(Listed.begin(), Listed.end(), name) == Listed.end() && !Work.Look(name))
                return name;
        }
    }
    // Deletes a temporary of the work folder when it is there; a failure is only logged.
    void DeleteTemporary(const std::string& name) const {
        if (name.empty() || !Work.Look(name)) return;
        if (!Work.Remove(name))
            WriteLog(OrvFormat(msg::ErrorDeletingFile, Work.PathOf(name),
                               SystemErrorText(Platform().LastError())));
    }
    // What the engine made at a name in the work folder: a file (never a link), whose
    // identity is returned; anything else stops the rebuild.
    std::string MadeByEngine(const std::string& name) const {
        const auto look = Work.Look(name);
        if (!look || look->Kind != TPlatform::TLook::File)
            throw EOrvError(OrvFormat(msg::ChangedDuringRebuild, Work.PathOf(name)));
        return look->Identity;
    }

private:
    static std::vector<std::string> HeldFolders(const TFileJob& job) {
        std::vector<std::string> folders{job.Config.CorePath};
        const std::string dir = ExtractFileDir(job.File);
        const std::string core = IncludeTrailingSeparator(job.Config.CorePath);
        if (dir + "/" != core && dir.compare(0, core.size(), core) != 0) folders.push_back(dir);
        return folders;
    }
    THeldPlaces Places;
    TPlatform::TLook Original;
    int Next = 0;
};
// Kind 4, "verqdb", steps 2 to 10: check the database, rebuild it by a backup and a restore
// in the work folder and swap the rebuilt copy in.
//
// The swap is crash-safe through a rollback journal ("verqdb-<n>.journal" in the work
// folder): the temporaries and the live file's move to the backup name are recorded before
// they happen, and the journal is finished once the rebuilt copy is in place and the old
// database deleted. A process killed before that is put back by
// RecoverInterruptedOperations at the next start: the old database returns to its path
// with its date and attributes, and the temporaries are deleted.
void VerifyAndRebuildDatabase(const TFileJob& job) {
    const TSectionParams& s = job.Section;
    TRebuildPlaces places(job);
    const THeldFolder& work = places.Work;
    const THeldFolder& dbFolder = places.Db.Folder;
    const std::string& dbName = places.Db.Name;
    const std::string& file = places.File;
    const TPlatform::TLook& old = places.OriginalLook();
    const int32_t attributes = int32_t(old.Attributes);
    const uint32_t age = UnixToDosDateTime(old.Times.ModifyNs / 1000000000);
    TRollbackJournal journal(work.Path(), "verqdb", "", {ExtractFileDir(file)});
    {
        // An entry without a temporary: a rollback only puts the attributes back, which
        // are cleared from here until the end.
        TRestoreFileRecord e;
        e.RealName = file;
        e.Op = rbMovedAside;
        e.Attr = attributes;
        e.Date = int32_t(age);
        journal.Append(e);
    }
    dbFolder.SetAttributes(dbName, 0);
    // The engine's names of the live database and of the temporaries; its errors name the paths.
    const std::string liveName = EngineName(dbFolder, dbName);
    std::vector<std::pair<std::string, std::string>> engineNames{{liveName, file}};

    std::string backup, copy; // names in the work folder
    bool keepBackup = false;  // it holds the only copy of the old database
    // The old database as it was; it is the one the engine reads only while it still stands
    // at the name (the engine opens the name as it stands then).
    auto checkLive = [&] {
        const auto now = places.LookAtDb();
        if (!now || now->Identity != old.Identity)
            throw EOrvError(OrvFormat(msg::ChangedDuringRebuild, file));
    };
    auto cleanUp = [&] {
        if (!keepBackup) places.DeleteTemporary(backup);
        places.DeleteTemporary(copy);
        // Whichever stands there now, the old database or the rebuilt one, gets the old date
        // and attributes (a link put there is left as it is).
        const auto now = places.LookAtDb();
        if (now && now->Kind == TPlatform::TLook::File) {
            if (now->Times.ModifyNs != old.Times.ModifyNs) dbFolder.SetTimes(dbName, old.Times);
            dbFolder.SetAttributes(dbName, old.Attributes);
        }
        // Left on disk while the old database waits under the backup name, so that the
        // next start puts it back.
        if (!keepBackup) journal.Finish();
    };

    try {
        try {
            CallEngine(engineNames, [&] { ValidateDatabase(liveName, s.UserName, s.Password); });
        } catch (const EReportedAbort&) {
            throw;
        } catch (const std::exception& e) {
            ReportNonFatal(e.what(), job.OnStatus);
        }
        checkLive();

        job.Step(job.Main.BaText);
        backup = places.FreeWorkName();
        const std::string backupPath = work.PathOf(backup);
        engineNames.emplace_back(EngineName(work, backup), backupPath);
        AddCreatedFileEntry(journal, backupPath);
        WriteLog(OrvFormat(msg::LogBackingUpQdb, file, backupPath));
        CallEngine(engineNames, [&] {
            BackupDatabase(liveName, EngineName(work, backup), s.UserName, s.Password);
        });
        journal.RecordCreated();
        checkLive();
        places.MadeByEngine(backup);

        job.Step(job.Main.RaText);
        copy = places.FreeWorkName();
        const std::string copyPath = work.PathOf(copy);
        engineNames.emplace_back(EngineName(work, copy), copyPath);
        AddCreatedFileEntry(journal, copyPath);
        WriteLog(OrvFormat(msg::LogRestoringQdb, backupPath, copyPath));
        CallEngine(engineNames, [&] {
            RestoreDatabase(EngineName(work, backup), EngineName(work, copy), s.PageSize,
                            s.UseAllSpace, s.UserName, s.Password);
        });
        journal.RecordCreated();
        std::string made = places.MadeByEngine(copy);

        WriteLog(OrvFormat(msg::LogDeletingFile, backupPath));
        if (work.Look(backup) && !work.Remove(backup))
            throw EOrvError(OrvFormat(msg::ErrorDeletingFile, backupPath,
                                      SystemErrorText(Platform().LastError())));

        if (!Trim(s.RunProc).empty()) {
            WriteLog(OrvFormat(msg::LogRunningProcedure, s.RunProc, copyPath));
            CallEngine(engineNames, [&] {
                RunDatabaseProcedure(EngineName(work, copy), s.RunProc, s.UserName, s.Password);
            });
            WriteLog(OrvFormat(msg::LogDoneWithProcedure, s.RunProc, copyPath));
            if (places.MadeByEngine(copy) != made)
                throw EOrvError(OrvFormat(msg::ChangedDuringRebuild, copyPath));
        }

        // The rebuilt copy gets the old file's permissions, date and attributes before it
        // moves in, so the file is whole the moment it is in place. The permissions keep the
        // owner and group of the one it replaces.
        if (!work.SetPermissions(copy, old.Permissions))
            throw EOrvError(OrvFormat(msg::ErrorSettingPermissions, copyPath,
                                      SystemErrorText(Platform().LastError())));
        work.SetTimes(copy, old.Times);
        work.SetAttributes(copy, old.Attributes);
        // The engine's last write lands before the times are set; what moves in is what it made.
        const auto ready = work.Look(copy);
        if (!ready || ready->Identity != made)
            throw EOrvError(OrvFormat(msg::ChangedDuringRebuild, copyPath));
        made = ready->Identity;

        WriteLog(OrvFormat(msg::LogRenaming, file, backupPath));
        TRestoreFileRecord aside;
        aside.RealName = file;
        aside.TempName = backupPath;
        aside.Op = rbMovedAside;
        aside.Attr = attributes;
        aside.Date = int32_t(age);
        journal.Append(aside);
        // Refused while anybody has the database open (it may have been attached since the
        // backup): their later changes would go to the old file, which is deleted below.
        if (!dbFolder.Move(dbName, work, backup, false, true)) {
            int err = Platform().LastError();
            journal.DropLast();
            RaiseMoveError(msg::ErrorRenamingFile, file, backupPath, err);
        }

        WriteLog(OrvFormat(msg::LogRenaming, copyPath, file));
        // The rebuilt copy at the database's name is recorded as this operation's, so that a
        // rollback removes it (and only it: within one file system it keeps its identity)
        // before the old database goes back.
        {
            const auto deviceOf = [](const std::string& id) { return id.substr(0, id.find(':')); };
            const auto there = dbFolder.Look(".");
            const bool renames = there && deviceOf(made) == deviceOf(there->Identity);
            journal.Append(CreatedFileEntry(file), renames ? made : std::string());
        }
        // Once the rebuilt copy is in place, the clean-up deletes the old database and only
        // then finishes the journal: a process killed before that deletion gets the old
        // database back, one killed after it keeps the rebuilt one, and neither leaves a
        // temporary behind.
        if (!work.Move(copy, dbFolder, dbName, false, false)) {
            int err = Platform().LastError();
            std::string swapError =
                err == ErrorCancelled
                    ? std::string(msg::AbortedByUser)
                    : OrvFormat(msg::ErrorRenamingFile, copyPath, file, SystemErrorText(err));
            // The old database goes back whatever the report says; an abort asked for there
            // is raised afterwards.
            std::exception_ptr abortAfterwards;
            journal.DropLast(); // nothing was moved in
            try {
                ReportNonFatal(swapError, job.OnStatus);
            } catch (...) {
                abortAfterwards = std::current_exception();
            }
            if (!work.Move(backup, dbFolder, dbName, false, false)) {
                int backErr = Platform().LastError();
                keepBackup = true;
                RaiseMoveError(msg::ErrorRenamingRollback, backupPath, file, backErr);
            }
            journal.DropLast();
            if (abortAfterwards) std::rethrow_exception(abortAfterwards);
        } else {
            // The commit point: from here on the rebuilt database stands, and a process
            // killed before the old one is deleted has it deleted at the next start.
            journal.Commit();
        }
    } catch (...) {
        try {
            cleanUp();
        } catch (const std::exception& e) {
            WriteLog(e.what()); // the first error is the one to report
        }
        throw;
    }
    cleanUp();
}

// The data files of this run that could not be checked, or were found damaged and not
// repaired.
size_t GFailedChecks = 0;

// Kind 4, "verqdb": errors are reported and the run goes on.
void VerifyDatabase(const TFileJob& job) {
    job.Step(job.Main.VaText);
    WriteLog(OrvFormat(msg::LogVerifyingQdb, job.File));
    try {
        VerifyAndRebuildDatabase(job);
    } catch (const EReportedAbort&) {
        throw;
    } catch (const std::exception& e) {
        ++GFailedChecks;
        ReportNonFatal(e.what(), job.OnStatus);
    }
}

// Kind 5, "verqmt": errors are reported and the run goes on.
void VerifyMemTable(const TFileJob& job) {
    job.Step(job.Main.OaText);
    WriteLog(OrvFormat(msg::LogValidatingQmt, job.File));
    try {
        ValidateMemTableFile(job.File);
    } catch (const std::exception& e) {
        ++GFailedChecks;
        ReportNonFatal(e.what(), job.OnStatus);
    }
}

} // namespace

size_t TakeFailedChecks() {
    const size_t failed = GFailedChecks;
    GFailedChecks = 0;
    return failed;
}

std::string MakeStatusText(const std::string& statusText, const std::string& sectionName,
                           const std::string& stageText, const std::string& fileName) {
    std::string text = ReplaceMacro(statusText, "%SECTIONNAME%", sectionName);
    return OrvFormat(text, OrvFormat(stageText, fileName));
}

void ReportFileError(const std::string& message, const TStatusEvent& onStatus) {
    ShowErrorBox(message);
    ReportStatus(onStatus, message, false, true);
    WriteLog(message);
}

void ProcessSectionFile(const std::string& fileName, const TMainSectionParams& main,
                        const TSectionParams& section, const TConfigInfoRecord& config,
                        const TStatusEvent& onStatus, const TPackProgressEvent& onPackProgress,
                        const std::string& password, TPackAhead* ahead, const TCollectedFile* collected) {
    const TFileJob job{fileName, main, section, config, onStatus, onPackProgress, password, ahead, collected};
    switch (section.FileType) {
    case ftFile:
        AddPlainFile(job);
        return;
    case ftQdb:
        BackUpDatabase(job);
        return;
    case ftQmt:
        BackUpMemTable(job);
        return;
    case ftIgnore:
        ReportStatus(onStatus, std::string(), false);
        WriteLog(OrvFormat(msg::LogIgnoringFile, fileName));
        return;
    case ftVerQdb:
        VerifyDatabase(job);
        return;
    case ftVerQmt:
        VerifyMemTable(job);
        return;
    default:
        throw EOrvError(OrvFormat(msg::UnknownFileTypeForFile, fileName));
    }
}
