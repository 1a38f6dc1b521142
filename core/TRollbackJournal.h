#pragma once

#include "core/TCallbacks.h"
#include "core/TRestoreScript.h"

#include <memory>
#include <string>
#include <vector>

#include "core/EOrvError.h"

class TOVFileStream;
class TTempFileNames;

// A file that is not a journal this installation wrote (or not one at all).
class EUntrustedJournal : public EOrvError {
public:
    using EOrvError::EOrvError;
};

// The rollback list of an operation that moves data files aside, kept in memory and, when
// it has a file, on disk as a journal. Every entry is made durable (file and folder
// synced) before the move or creation it records is carried out, so that an operation
// killed at any point can be rolled back at the next start (RecoverInterruptedOperations).
//
// Journal files live in the work folder ("<core>/cache/dbm") and are named
// "<operation>-<n>.journal" with the first free n. A journal that is still on disk means:
// the operation did not finish, and the files it moved aside are still where its entries
// say.
//
// Besides the entries a journal records, each durably before the next step:
// - the identity (device and inode) of what a "created" entry made, right after making it,
//   so that a rollback deletes only what the operation itself created;
// - every entry a rollback has undone, so that a rollback that dies and is run again does
//   only what is left;
// - the commit: from then on the operation is complete, and the next start only finishes
//   clearing what was set aside instead of rolling anything back.
//
// Every record carries a keyed tag (BLAKE2b with the installation's journal key, chained
// over the records before it and bound to the journal's folder and name), so a journal the
// program did not write itself is never replayed.
class TRollbackJournal {
public:
    // A list without a file.
    TRollbackJournal();
    // A new journal file in the folder. operation: a word naming the operation ("restore");
    // cleanupFolder: a folder that only this operation uses and that is removed once the
    // journal is finished ("" for none); outsideFolders: folders outside the installation
    // below which the operation's entries may also name paths (the folder of a backup
    // archive, the folders a restore was allowed to write outside the core).
    TRollbackJournal(const std::string& folder, const std::string& operation, const std::string& cleanupFolder,
                     const std::vector<std::string>& outsideFolders = {});
    ~TRollbackJournal();
    TRollbackJournal(const TRollbackJournal&) = delete;
    TRollbackJournal& operator=(const TRollbackJournal&) = delete;

    // Reads a journal left on disk. A torn last record (the process died while writing
    // it) is ignored: the action it announced was never started. Raises EUntrustedJournal
    // when the file is not a journal this installation wrote; other errors (the file
    // cannot be read, the key cannot be used) as EOrvError.
    static std::unique_ptr<TRollbackJournal> Load(const std::string& path);

    const TRestoreScript& Entries() const { return FEntries; }
    const std::string& Operation() const { return FOperation; }
    const std::string& CleanupFolder() const { return FCleanupFolder; }
    const std::vector<std::string>& OutsideFolders() const { return FOutsideFolders; }
    const std::string& Path() const { return FPath; }
    bool Undone(size_t index) const { return FUndone[index]; }
    // The identity recorded for a created entry; empty when none was recorded.
    const std::string& Identity(size_t index) const { return FIdentity[index]; }
    bool Committed() const { return FCommitted; }

    // Records an entry durably, before its action.
    void Append(const TRestoreFileRecord& entry);
    // The last entry's action did not happen after all.
    void DropLast();
    // Records the identity of what the last (created) entry names, right after creating it.
    void RecordCreated();
    // Records that an entry has been undone.
    void MarkUndone(size_t index);
    // The operation is complete: recorded durably; a later start does not roll it back.
    void Commit();
    // The operation is over (done, or fully rolled back): the journal file is removed. The
    // caller then removes the cleanup folder.
    void Finish();

private:
    void WriteRecord(char tag, const std::string& body);
    void Push(const TRestoreFileRecord& e);

    std::string FPath;
    std::string FOperation;
    std::string FCleanupFolder;
    std::vector<std::string> FOutsideFolders;
    std::string FKey, FContext, FChain;
    std::unique_ptr<TOVFileStream> FFile;
    TRestoreScript FEntries;
    std::vector<bool> FUndone;
    std::vector<std::string> FIdentity;
    bool FCommitted = false;
};

// Moves an existing file or folder into the folder under a fresh temporary name and
// records it (rbMovedAside) so that a rollback puts it back. A move that fails half-way
// (a folder copied to another file system and then only partly removed) stays recorded,
// so that the rollback brings back what is missing and nothing is lost.
void MoveAsideForRollback(TRollbackJournal& rollback, const std::string& folder, const std::string& path);
// The same with the name taken from a source that serves the whole run (many moves).
void MoveAsideForRollback(TRollbackJournal& rollback, TTempFileNames& names, const std::string& path);
// Copies an existing file into the folder under a fresh temporary name and records it
// like a file moved aside, so that a rollback puts the copy back over whatever the
// operation then did to the file in place (a conversion). The copy is whole, with the
// file's mode and times, before it is recorded.
void CopyAsideForRollback(TRollbackJournal& rollback, const std::string& folder, const std::string& path);
// Records a folder that the operation is about to create (rbCreatedDir).
void AddCreatedDirEntry(TRollbackJournal& rollback, const std::string& path);
// Records a file that the operation is about to create where none was (rbCreatedFile).
// Once made, the caller records its identity (RecordCreated).
void AddCreatedFileEntry(TRollbackJournal& rollback, const std::string& path);
// Records the current attribute bits of an existing file or folder (rbAttributes) before
// they are changed in place.
void AddAttributesEntry(TRollbackJournal& rollback, const std::string& path);
// Records the current text of a registry value (rbRegistryValue) before it is changed.
void AddRegistryValueEntry(TRollbackJournal& rollback, const std::string& key, const std::string& name);
// Replays the list backwards, skipping what an earlier rollback already undid and
// recording each entry as undone before the next; cannot be aborted. Raises on the first
// step that fails; the journal then stays on disk with everything not yet put back. An
// entry whose move never happened (its temporary is missing) is passed over, and a created
// file or folder is deleted only when it is the one the operation made.
void RollbackRestore(TRollbackJournal& rollback, const TStatusEvent& onStatus);
// Deletes a folder with everything in it; true on success.
bool DeleteDirTree(const std::string& path);

// Rolls back every operation whose journal is still in the work folder (or, when it was
// committed, finishes clearing what it set aside), logging what it does, and then removes
// those journals and their cleanup folders. A journal whose rollback fails stays, with its
// files; the error names the folder that holds them. A journal this installation did not
// write, that does not parse, or that names a path outside the installation's core and
// work folder is renamed to "<name>.untrusted" with a log line, and neither replayed nor
// deleted. A work folder that is a symbolic link is left alone.
void RecoverInterruptedOperations(const std::string& workFolder);
// Removes what killed operations leave in the work folder besides journals: the restore's
// work folder and trial backup, a database backup's "*.qbak" and "*.rest", unless a
// journal still needs them. Called by RecoverInterruptedOperations.
void RemoveLeftovers(const std::string& workFolder);
// True when an unfinished journal in the work folder still needs the folder (or a file in it).
bool FolderNeededByJournal(const std::string& workFolder, const std::string& folder);
