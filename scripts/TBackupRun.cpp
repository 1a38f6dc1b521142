#include "scripts/TBackupRun.h"

#include "archive/TArchiveTypes.h"
#include "archive/TArchiveWriter.h"
#include "archive/TPackAhead.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/StoredNames.h"
#include "core/THeldPlaces.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "core/TInstallState.h"
#include "core/TOVFileStream.h"
#include "core/TRollbackJournal.h"
#include "core/TUserInterface.h"
#include "database/DatabaseIdent.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"
#include "scripts/FileCollection.h"
#include "scripts/ScriptReader.h"
#include "scripts/TRunFileList.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// "packahead" of section "main" in orvndbm.ini is not "0".
bool PackAheadWanted() {
    TIniFile settings;
    settings.LoadFromFile(SettingsFilePath());
    return Trim(settings.ReadString("main", "packahead", "1")) != "0";
}

// Whether a refused hold means that the file system has no locks at all (an NFS mount
// without its lock daemon, a kernel without open-file-description locks), not that
// somebody holds the file.
bool NoLocksOnFileSystem(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL; }

// A file held with HoldFile for as long as the run needs it. Where the file system has no
// locks, the run goes on without the hold (logged): the file is then made (create) unheld,
// and IsAt still tells whether it was moved away or replaced.
class THeldFile {
public:
    THeldFile() = default;
    ~THeldFile() { Release(); }
    THeldFile(const THeldFile&) = delete;
    THeldFile& operator=(const THeldFile&) = delete;
    // False when the file is not held; LastError() then says why (EWOULDBLOCK: another
    // run holds it; the file system's error when it has no locks and nothing was made).
    // shown: the name messages give the file (path may be one through a held folder's handle).
    bool Hold(const std::string& path, bool create, const std::string& shown = std::string()) {
        TPlatform& p = Platform();
        Release();
        FHandle = p.HoldFile(path, create);
        if (FHandle >= 0) {
            FIdentity = p.HandleIdentity(FHandle);
            return true;
        }
        const int err = p.LastError();
        if (!NoLocksOnFileSystem(err)) return false;
        WriteLog(OrvFormat(msg::LogNoHoldOnFileSystem, shown.empty() ? path : shown, SystemErrorText(err)));
        if (!create) {
            p.SetLastError(err);
            return false;
        }
        // Made here or not at all, as the hold would have made it; the handle's own lock
        // is let go at once so that the archive's writer can open the file.
        const int made = p.OpenFile(path, fmCreateNew);
        if (made < 0) return false;
        FIdentity = p.HandleIdentity(made);
        p.CloseFile(made);
        return true;
    }
    const std::string& Identity() const { return FIdentity; }
    // The hold's handle; -1 where the file system gave no hold.
    int Handle() const { return FHandle; }
    // Whether path still names the held file (nobody moved it away or put another there).
    bool IsAt(const std::string& path) const {
        return !FIdentity.empty() && Platform().FileIdentity(path) == FIdentity;
    }
    void Release() {
        if (FHandle >= 0) Platform().CloseFile(FHandle);
        FHandle = -1;
        FIdentity.clear();
    }

private:
    int FHandle = -1;
    std::string FIdentity;
};

// The archive writer's pin on the archive this run made, for as long as the run writes it.
class TArchivePin {
public:
    TArchivePin(const std::string& path, const std::string& identity, int handle) { PinArchive(path, identity, handle); }
    ~TArchivePin() { PinArchive(std::string(), std::string()); }
    TArchivePin(const TArchivePin&) = delete;
    TArchivePin& operator=(const TArchivePin&) = delete;
};

// Whether the file is empty or starts with the archive signature. Read without a lock: a
// run writing it holds it, which the hold further on finds out.
bool StartsAsArchive(const std::string& path) {
    TOVFileStream in(path, uint16_t(fmOpenRead | fmShareDenyNone));
    char start[sizeof ArchiveSignature] = {};
    const int64_t got = in.Read(start, int64_t(sizeof start));
    return got == 0 || (got == int64_t(sizeof start) && std::memcmp(start, ArchiveSignature, sizeof start) == 0);
}

} // namespace

std::string AskBackupPassword() {
    std::string password;
    if (!UI().AskNewPassword(password)) throw EOrvError(msg::PasswordNotSpecified);
    return password;
}

std::string RunBackupScript(const std::string& scriptFile, bool usePassword, const std::string& comments,
                            const TStatusEvent& onStatus, const TPackProgressEvent& onPackProgress,
                            const TFileProgressEvent& onFileProgress, const std::string& password,
                            const std::string& outFile, uint32_t progressWindow, bool useComments) {
    TPlatform& p = Platform();
    if (!CheckDatabaseIdent(0)) throw EOrvError(msg::IdentCheckError);
    if (!p.FileExists(scriptFile)) throw EOrvError(OrvFormat(msg::FileNotExists, scriptFile));
    WriteLog("----------------------------------- backup or verifying started");

    TConfigInfoRecord config;
    ReadConfigInfo(config);
    TIniFile ini;
    if (!ini.LoadFromFile(scriptFile))
        throw EOrvError(OrvFormat(msg::ErrorOpeningFile, scriptFile, SystemErrorText(p.LastError())));
    TMainSectionParams main;
    ReadMainSection(ini, outFile, main);
    if (Trim(main.OutFile).empty()) throw EOrvError(msg::NoFileNameSpecified);
    // What stands at the output path is moved aside and replaced: only a regular file may,
    // never a device node, a pipe (which would make the run wait), a folder, or a link that
    // leads nowhere (the archive would be created wherever it points).
    if (NonFolderEntryExists(main.OutFile) ? !p.FileExists(main.OutFile) : p.DirectoryExists(main.OutFile))
        throw EOrvError(OrvFormat(msg::OutputNotRegularFile, main.OutFile));
    // A link to an archive is written through, as data files are: the file it leads to is
    // set aside and replaced, and the link stays. The caller gets the name it gave.
    const std::string named = main.OutFile;
    if (p.IsSymbolicLink(main.OutFile)) {
        const std::string target = p.ResolveLinks(main.OutFile);
        if (target.empty() || !p.FileExists(target))
            throw EOrvError(OrvFormat(msg::OutputNotRegularFile, main.OutFile));
        WriteLog(OrvFormat("%s is a symbolic link; writing %s", main.OutFile, target));
        main.OutFile = target;
    }
    // The work folder holds the installation's lock, the journals and the restore's own
    // folders: an archive may be made there only as a new file of its own (a check run's
    // archive, deleted at its end), never over one of them or inside one. Its name is an
    // archive's (".qkp"): every other name there may be one the program takes for its own
    // later, this run's journal first of all ("backup-0.journal", deleted at the run's end).
    {
        auto bare = [](std::string path) {
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            return path;
        };
        const std::string work = bare(GetPathRelativeTo(config.CorePath, WorkDirName));
        const std::string realWork = bare(p.ResolveLinks(work));
        const std::string out = bare(NormalisedPath(NativePath(main.OutFile))), realOut = bare(p.ResolveLinks(out));
        for (const std::string* w : {&work, &realWork})
            for (const std::string* o : {&out, &realOut})
                if (!w->empty() && IsWithinFolder(*o, *w) &&
                    (ExtractFileDir(*o) != *w || !p.FileIdentity(main.OutFile).empty() ||
                     !ExtractFileName(*o).ends_with(".qkp")))
                    throw EOrvError(OrvFormat(msg::OutputInWorkFolder, named, work));
        // Nor over one of the program's own files elsewhere: its settings, log, backup list,
        // the settings store or the journal key would be lost to the archive.
        const std::string store = p.RegistryFile();
        for (const std::string& own : {SettingsFilePath(), LogFilePath(), ProgramHomeFile("qkpfiles.mt"), store,
                                       GetPathRelativeTo(ExtractFileDir(store), "journal.key")}) {
            const std::string ownPath = bare(NormalisedPath(NativePath(own))), real = bare(p.ResolveLinks(ownPath));
            for (const std::string* o : {&out, &realOut})
                if (*o == ownPath || (!real.empty() && *o == real))
                    throw EOrvError(OrvFormat(msg::OutputIsProgramFile, named, ownPath));
        }
    }
    // An existing file is replaced only when it is an earlier archive (its signature) or
    // empty (a name a caller made beforehand); anything else, the script being run first of
    // all, is a slip of the name and stays as it is.
    if (p.FileExists(main.OutFile)) {
        const std::string script = p.ResolveLinks(scriptFile);
        if (!script.empty() && p.FileIdentity(script) == p.FileIdentity(main.OutFile))
            throw EOrvError(OrvFormat(msg::OutputIsTheScript, named));
        if (!StartsAsArchive(main.OutFile)) throw EOrvError(OrvFormat(msg::OutputNotArchive, named));
    }
    std::string outDir = ExtractFileDir(main.OutFile);
    if (!outDir.empty() && !p.DirectoryExists(outDir) && !p.ForceDirectories(outDir))
        throw EOrvError(OrvFormat(msg::ErrorCreatingDir, outDir));
    // The archive's folder, held from here: a folder swapped for a link at its path later
    // never gets the archive.
    const THeldFolder outFolder(outDir.empty() ? std::string(".") : outDir);
    if (useComments) main.Comments = comments;

    // The journal lets the next start undo a run that was killed: it puts the previous
    // archive back and removes the partial one.
    const std::string workDir = GetPathRelativeTo(config.CorePath, WorkDirName);
    if (!p.DirectoryExists(workDir) && !p.ForceDirectories(workDir))
        throw EOrvError(OrvFormat(msg::ErrorCreatingDir, workDir));
    TRollbackJournal journal(workDir, "backup", "", {ExtractFileDir(main.OutFile)});

    // Two runs (of two installations, say) may name the same archive. Each holds the archive
    // it writes from its creation to its end; a run finding the archive held refuses before
    // it touches anything, and a run whose archive was moved away or replaced fails instead
    // of reporting an archive it did not write whole.
    THeldFile previous, written;
    std::string aside;
    if (p.FileExists(main.OutFile)) {
        if (!previous.Hold(main.OutFile, false) && p.LastError() == EWOULDBLOCK) {
            journal.Finish();
            throw EOrvError(OrvFormat(msg::ArchiveHeldByAnotherRun, main.OutFile));
        }
        aside = GetPathRelativeTo(workDir, MakeTempFileName(workDir));
        WriteLog(OrvFormat("renaming %s to %s", main.OutFile, aside));
        TRestoreFileRecord e;
        e.RealName = main.OutFile;
        e.TempName = aside;
        e.Op = rbMovedAside;
        e.Attr = p.GetAttributes(main.OutFile);
        e.Date = int32_t(p.GetFileDate(main.OutFile));
        journal.Append(e);
        if (!p.MoveFile(main.OutFile, aside)) {
            int err = p.LastError(); // before the journal's own file work changes it
            journal.DropLast();
            journal.Finish();
            RaiseMoveError(msg::ErrorRenamingFile, main.OutFile, aside, err);
        }
        previous.Release();
    }

    try {
        AddCreatedFileEntry(journal, main.OutFile);
        WriteLog(OrvFormat("preparing outfile %s", main.OutFile));
        // An archive of the run's own in its work folder (a check run's) is made in the folder
        // the start holds, whatever the folder's path leads to by now.
        // Any other archive is made in its folder as it was held once its name was checked.
        std::string makeAt = outFolder.IsOpen() ? outFolder.ThroughHandle(ExtractFileName(main.OutFile)) : main.OutFile;
        if (const THeldFolder* run = RunWorkFolder();
            run && run->IsOpen() && ExtractFileDir(main.OutFile) == ExtractFileDir(run->PathOf("x")))
            makeAt = run->ThroughHandle(ExtractFileName(main.OutFile));
        if (!written.Hold(makeAt, true, main.OutFile)) {
            // What stands there now is not this run's: the rollback must leave it.
            const int err = p.LastError();
            journal.DropLast();
            if (err == EEXIST) throw EOrvError(OrvFormat(msg::ArchiveReplacedDuringBackup, main.OutFile));
            throw EOrvError(OrvFormat(msg::ErrorCreatingFile, main.OutFile, SystemErrorText(err)));
        }
        // Every record goes into the file made here: whatever is put at its path meanwhile
        // (a link to another file, another file) is refused before a byte is written to it.
        TArchivePin pin(main.OutFile, written.Identity(), written.Handle());
        WriteArchiveHeader(main, config);
        journal.RecordCreated();

        std::vector<std::string> sections;
        GetScriptSections(ini, sections);

        std::string archivePassword;
        if (usePassword) {
            archivePassword = password;
        } else {
            switch (main.CryptPasswordType) {
            case cptNo: break;
            case cptHere: archivePassword = main.CryptPassword; break;
            case cptAsk: archivePassword = AskBackupPassword(); break;
            default: throw EOrvError(msg::UnknownCryptPasswordType);
            }
        }

        TRunFileList files;
        NoteClearedFolders(ini, main, sections, config, files);
        for (const auto& s : sections) CountSectionFiles(ini, main, s, config, files);
        const int total = files.Count();
        files.Clear();

        // Small plain files are packed ahead of their turns beside the one at its turn,
        // unless the settings say "packahead=0"; the packings end with this scope.
        std::unique_ptr<TPackAhead> ahead;
        if (PackAheadWanted()) ahead = std::make_unique<TPackAhead>(main.OutFile);
        for (const auto& s : sections) {
            WriteLog(OrvFormat("working with section %s", s));
            ProcessSection(ini, main, s, config, files, onStatus, onPackProgress, archivePassword, total,
                           onFileProgress, progressWindow, ahead.get());
        }
        ahead.reset();
        WriteLog(OrvFormat("closing up outfile %s", main.OutFile));
        FinishArchive(main);
        if (!written.IsAt(main.OutFile)) throw EOrvError(OrvFormat(msg::ArchiveReplacedDuringBackup, main.OutFile));

        // The new archive is complete: from here on it is the one to keep, and a process
        // killed later has only the previous one deleted at the next start.
        journal.Commit();
    } catch (...) {
        // The partial archive goes (only the file this run made) and the previous one comes
        // back. A rollback that fails keeps the journal, and the next start tries again.
        try {
            RollbackRestore(journal, nullptr);
            journal.Finish();
        } catch (const std::exception& e) {
            WriteLog(e.what());
            ShowErrorBox(e.what());
        }
        throw;
    }
    if (!aside.empty() && !p.DeleteFile(aside))
        WriteLog(OrvFormat("could not delete %s: %s", aside, SystemErrorText(p.LastError())));
    journal.Finish();
    return named;
}
