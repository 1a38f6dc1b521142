#pragma once

#include "core/TCallbacks.h"
#include "core/TRestoreScript.h"

#include <memory>
#include <string>

class TOVFileStream;

// The rollback list of an operation that moves data files aside, kept in memory and, when
// it has a file, on disk as a journal. Every entry is made durable (file and folder
// synced) before the move or creation it records is carried out, so that an operation
// killed at any point can be rolled back at the next start (RecoverInterruptedOperations).
//
// Journal files live in the work folder ("<core>/cache/dbm") and are named
// "<operation>-<n>.journal" with the first free n. A journal that is still on disk means:
// the operation did not finish, and the files it moved aside are still where its entries
// say.
class TRollbackJournal {
public:
    // A list without a file.
    TRollbackJournal();
    // A new journal file in the folder. operation: a word naming the operation ("restore");
    // cleanupFolder: a folder that only this operation uses and that is removed once the
    // journal is finished ("" for none).
    TRollbackJournal(const std::string& folder, const std::string& operation, const std::string& cleanupFolder);
    ~TRollbackJournal();
    TRollbackJournal(const TRollbackJournal&) = delete;
    TRollbackJournal& operator=(const TRollbackJournal&) = delete;

    // Reads a journal left on disk. A torn last entry (the process died while writing it)
    // is ignored: the action it announced was never started.
    static std::unique_ptr<TRollbackJournal> Load(const std::string& path);

    const TRestoreScript& Entries() const { return FEntries; }
    const std::string& Operation() const { return FOperation; }
    const std::string& CleanupFolder() const { return FCleanupFolder; }
    const std::string& Path() const { return FPath; }

    // Records an entry durably, before its action.
    void Append(const TRestoreFileRecord& entry);
    // The last entry's action did not happen after all.
    void DropLast();
    // The operation is over (done, or fully rolled back): the journal file is removed. The
    // caller then removes the cleanup folder.
    void Finish();

private:
    void WriteRecord(const std::string& body);

    std::string FPath;
    std::string FOperation;
    std::string FCleanupFolder;
    std::unique_ptr<TOVFileStream> FFile;
    TRestoreScript FEntries;
};

// Moves an existing file or folder into the folder under a fresh temporary name and
// records it (rbMovedAside) so that a rollback puts it back.
void MoveAsideForRollback(TRollbackJournal& rollback, const std::string& folder, const std::string& path);
// Records a folder that the operation is about to create (rbCreatedDir).
void AddCreatedDirEntry(TRollbackJournal& rollback, const std::string& path);
// Records a file that the operation is about to create where none was (rbCreatedFile).
void AddCreatedFileEntry(TRollbackJournal& rollback, const std::string& path);
// Records the current attribute bits of an existing file or folder (rbAttributes) before
// they are changed in place.
void AddAttributesEntry(TRollbackJournal& rollback, const std::string& path);
// Records the current text of a registry value (rbRegistryValue) before it is changed.
void AddRegistryValueEntry(TRollbackJournal& rollback, const std::string& key, const std::string& name);
// Replays the list backwards; cannot be aborted. Raises on the first step that fails;
// the journal then stays on disk with everything not yet put back. An entry whose move
// never happened (its temporary is missing) is passed over, so a journal can be rolled
// back after the process died anywhere, and again after a rollback that died.
void RollbackRestore(TRollbackJournal& rollback, const TStatusEvent& onStatus);
// Deletes a folder with everything in it; true on success.
bool DeleteDirTree(const std::string& path);

// Rolls back every operation whose journal is still in the work folder, logging what it
// does, and then removes those journals and their cleanup folders. A journal whose
// rollback fails stays, with its files; the error names the folder that holds them.
void RecoverInterruptedOperations(const std::string& workFolder);
// True when an unfinished journal in the work folder still needs the folder (or a file in it).
bool FolderNeededByJournal(const std::string& workFolder, const std::string& folder);
