#pragma once

#include "core/TCallbacks.h"
#include "core/TRestoreScript.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/EOrvError.h"
#include "core/THeldPlaces.h"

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
// Entries come one at a time (Append) or many at once (Announce: one write, one sync),
// and their actions then run in exactly the order of the entries.
//
// Journal files live in the work folder ("<core>/cache/dbm") and are named
// "<operation>-<n>.journal" with the first free n. A journal that is still on disk means:
// the operation did not finish, and the files it moved aside are still where its entries
// say.
//
// An entry may carry, from the start, the identity (device and inode) of the object its
// action acts on: for a created file or folder the one it is to have (a temporary made
// beforehand, renamed into place within one file system: a rename keeps the identity), for
// a set-aside the one that stood when the entry was made. A rollback then deletes, or puts
// attributes back on, only that object: what anybody else put at the path since, before
// or after a kill, is left as it is. Where the identity cannot be known
// beforehand (a move between file systems makes a new object), the entry has none, or has
// it withdrawn (Withdraw) before such a move, and the rules below apply.
//
// Besides the entries a journal records:
// - the identity (device and inode) of what a "created" entry made, right after making it,
//   so that a rollback deletes only what the operation itself created; durable at once
//   after a single entry (RecordCreated), and with the next sync after an announced one
//   (NoteCreated);
// - every entry a rollback has undone, durably, so that a rollback that dies and is run
//   again does only what is left;
// - the commit, durably: from then on the operation is complete, and the next start only
//   finishes clearing what was set aside instead of rolling anything back.
//
// A created entry with neither identity is deleted by a rollback only when no later entry
// has a recorded one (a folder, besides, only while it holds nothing but folders). Actions
// run in entry order and each creation writes its identity right after itself, so
// - after a kill every record written is there: an entry without an identity followed by
//   one with an identity was not made by the operation (or was gone at once), while the
//   last creation before the kill, and every announced entry never acted on, has none and
//   no identity after it. What stands at the path of an entry never acted on is somebody
//   else's, and this rule cannot tell it from the last creation: that is why an entry
//   carries its identity wherever it can be known beforehand. Where it cannot (a file or
//   folder brought between file systems is a new object), a file or folder put at such a
//   path after a kill and before the next start is taken for the operation's own;
// - after a power loss every record up to the last sync is there, and of the records
//   after it (identities only) what the file system kept; on ext4 in its default ordered
//   mode an append is kept as a prefix, at most the last record torn (Load drops it), so
//   an identity that is lost takes every later one with it, and a creation that survived
//   without its identity is again one with no identity after it. On a file system that
//   keeps appends out of order a creation may then be left in place, never a stranger's
//   file deleted.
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
    // The same for the journal of a name in a folder held open, opened beneath it and never
    // through a link standing at the name; folderReal: the folder's path with its links
    // resolved, taken when it was opened (what the journal's tags are bound to).
    static std::unique_ptr<TRollbackJournal> Load(const THeldFolder& folder, const std::string& name,
                                                  const std::string& folderReal);

    const TRestoreScript& Entries() const { return FEntries; }
    const std::string& Operation() const { return FOperation; }
    const std::string& CleanupFolder() const { return FCleanupFolder; }
    const std::vector<std::string>& OutsideFolders() const { return FOutsideFolders; }
    const std::string& Path() const { return FPath; }
    // The folder the journal's file lies in, held since it was made or loaded: the file is
    // made, renamed, written and removed only through it.
    const THeldFolder& Folder() const { return FFolder; }
    bool Undone(size_t index) const { return FUndone[index]; }
    // The identity recorded for a created entry; empty when none was recorded.
    const std::string& Identity(size_t index) const { return FIdentity[index]; }
    // The identity an entry was made with (see the class comment); empty when none.
    const std::string& Expected(size_t index) const { return FExpected[index]; }
    bool Committed() const { return FCommitted; }
    // Whether every object the operation leaves at a set-aside's place is recorded (as a
    // created entry, or as the entry's own object), so that a rollback puts an original
    // back only over those and never over what somebody else put there. Journals written
    // before that was so replace whatever stands at the place.
    bool PutsBackOnlyOverItsOwn() const { return FVersion >= 3; }

    // Records an entry durably, before its action; expected: the identity of the object it
    // acts on ("" for none).
    void Append(const TRestoreFileRecord& entry, const std::string& expected = std::string());
    // Records entries in one write made durable by one sync, before any of their actions;
    // returns the index of the first. Their actions must then run in exactly this order,
    // each creation followed by NoteCreated. expected: empty, or one identity per entry
    // ("" for none).
    size_t Announce(const std::vector<TRestoreFileRecord>& entries,
                    const std::vector<std::string>& expected = {});
    // The created object of an announced entry will not have the identity it was announced
    // with (the move is to take the way between file systems): recorded before that move,
    // without a sync of its own. After a kill the record is there; after a power loss that
    // lost it the copy is not the announced object and is left in place, never a
    // stranger's file deleted.
    void Withdraw(size_t index);
    // The last entry's action did not happen after all.
    void DropLast();
    // Records the identity of what the last (created) entry names, right after creating it.
    void RecordCreated();
    // Records the identity of what an announced created entry names, right after creating
    // it, without a sync of its own: the next entry, announcement, undone mark or commit
    // makes it durable. identity: what the creation is known to have made (an announced
    // object renamed into place keeps the identity it was announced with); empty: what
    // stands at the path now. The identity an entry was announced with is held back and
    // written with the journal's next record (a rollback goes by the announced one alike);
    // once a creation could not be told, every later identity is written at once, so that
    // after a kill that entry still has a recorded identity after it.
    void NoteCreated(size_t index, const std::string& identity = std::string());
    // Records that what stands at the path of an announced created entry is not what the
    // operation made (it was there before the action ran): a rollback leaves it. Durable.
    void Disown(size_t index);
    // The last time a loaded journal was written before it was loaded (a journal of this
    // run: never): no object born later is one it recorded (SameIdentity).
    int64_t RecordedBy() const { return FRecordedBy; }
    // Whether some entry after index has a recorded identity.
    bool IdentityAfter(size_t index) const { return FLastIdentity > index + 1; }
    // Records that an entry has been undone.
    void MarkUndone(size_t index);
    // The operation is complete: recorded durably; a later start does not roll it back.
    void Commit();
    // The operation is over (done, or fully rolled back): the journal file is removed. The
    // caller then removes the cleanup folder.
    void Finish();

private:
    void WriteRecord(char tag, const std::string& body);
    // Keeps room in the journal's file for records of bodyBytes about to be written, as
    // entries (count of them) or not, and for every record an entry written so far may still
    // need (its identity, a withdrawal, the mark that it was undone, the last records): a
    // rollback on a full disk still records each step. Fails, before anything is written,
    // where the disk has no room for it.
    void KeepRoom(int64_t bodyBytes, size_t records, size_t entries);
    // Takes the room KeepRoom counted on again (after a cut gave it back); false where the
    // disk has none.
    bool RetakeRoom();
    // Appends records in one write; a write that fails is cut off again, so that the records
    // after it (a rollback's) still follow a whole one.
    void WriteRecords(const std::vector<std::pair<char, std::string>>& records);
    void Sync();
    void Push(const TRestoreFileRecord& e, const std::string& expected);
    void SetIdentity(size_t index, const std::string& identity);

    std::string FPath;
    THeldFolder FFolder;
    std::string FName; // in FFolder
    std::string FOperation;
    std::string FCleanupFolder;
    std::vector<std::string> FOutsideFolders;
    std::string FKey, FContext, FChain;
    std::unique_ptr<TOVFileStream> FFile;
    // Where FFile ends and its position is after a whole write; -1: unknown (seek first).
    int64_t FEnd = -1;
    // What the file may grow to by all that is written and may still be (KeepRoom), and the
    // room reserved on the disk for it.
    int64_t FRoomNeeded = 0, FRoom = 0;
    int64_t FRecordedBy = INT64_MAX;
    TRestoreScript FEntries;
    std::vector<bool> FUndone;
    std::vector<std::string> FIdentity;
    std::vector<std::string> FExpected;
    size_t FLastIdentity = 0; // one past the last entry with an identity
    // Records held back by NoteCreated, written before the next ones.
    std::vector<std::pair<char, std::string>> FHeld;
    bool FWriteThrough = false; // nothing held back any more
    bool FCommitted = false;
    int64_t FVersion = 3;
};

// The folders a journal's entries may name, each held open: the core, the journal's own
// folder, its cleanup folder, its outside folders, and extra.
THeldPlaces HeldPlacesOf(const TRollbackJournal& rollback, const std::string& extra = std::string());
// Moves an existing file or folder into the folder under a fresh temporary name and
// records it (rbMovedAside) so that a rollback puts it back. A move that fails half-way
// (a folder copied to another file system and then only partly removed) stays recorded,
// so that the rollback brings back what is missing and nothing is lost. Both names are
// reached beneath the held places (HeldPlacesOf): one that leads out of them by now fails,
// moving nothing.
void MoveAsideForRollback(TRollbackJournal& rollback, const std::string& folder, const std::string& path);
// The same with the name taken from a source that serves the whole run (many moves), within
// places held for the run.
void MoveAsideForRollback(TRollbackJournal& rollback, const THeldPlaces& places, TTempFileNames& names,
                          const std::string& path);
// The entry that sets an existing file or folder aside under tempName (for Announce).
TRestoreFileRecord AsideEntry(const std::string& path, const std::string& tempName);
// The same from attributes and a DOS date of the file the caller has just looked at.
TRestoreFileRecord AsideEntry(const std::string& path, const std::string& tempName, int32_t attributes,
                              uint32_t dosDate);
// Carries out an announced entry of AsideEntry within the places held for the run. On a
// failure it raises and the entry stays: a move that did not happen has no temporary, which
// the rollback passes over. expected: the identity of what is to be set aside ("" for any);
// something else standing there by now fails, moving nothing.
void MoveAnnouncedAside(const THeldPlaces& places, const TRestoreFileRecord& entry,
                        const std::string& expected = std::string());
// The entries of a created folder and of a created file (for Announce).
TRestoreFileRecord CreatedDirEntry(const std::string& path);
TRestoreFileRecord CreatedFileEntry(const std::string& path);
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
// Makes a folder writable for its owner where it is not (a folder renamed into another one
// needs that for its own "..", and files go into or out of it only so), recording its
// permission bits and identity first (rbFolderMode), durably, so that a rollback or the
// recovery after a kill gives them back to that folder. False when it was writable already
// (nothing recorded). A folder whose mode this process may not change (another user's)
// raises, naming it and why, with nothing recorded.
bool MakeFolderWritable(TRollbackJournal& rollback, const std::string& path);
// Records the permission bits and identity of a folder (rbFolderMode) before they are
// changed in place.
void AddFolderModeEntry(TRollbackJournal& rollback, const std::string& path);
// Records the current text of a registry value (rbRegistryValue) before it is changed.
void AddRegistryValueEntry(TRollbackJournal& rollback, const std::string& key, const std::string& name);
// Replays the list backwards, skipping what an earlier rollback already undid and
// recording each entry as undone before the next; cannot be aborted. Raises on the first
// step that fails; the journal then stays on disk with everything not yet put back. An
// entry whose move never happened (its temporary is missing) is passed over, its
// attributes going back only onto the object it names (never through a link put there
// since), and a created file is deleted only when it is the one the operation made. A
// created folder is removed only when nothing is left in it once its own entries are
// undone; otherwise it stays, with a log line. Something the operation did not make that
// stands where an original goes back is never replaced: that original stays where it was
// set aside (a folder's files go back around what stands, only those whose names are
// free), the entry is not undone, the other entries are, and the rollback then raises
// naming both paths, so that the journal stays and the next start tries again.
void RollbackRestore(TRollbackJournal& rollback, const TStatusEvent& onStatus);

// Rolls back every operation whose journal is still in the work folder (or, when it was
// committed, finishes clearing what it set aside), logging what it does, and then removes
// those journals and their cleanup folders. A journal whose rollback fails stays, with its
// files; the error names the folder that holds them. A journal this installation did not
// write, that does not parse, or that names a path outside the installation's core and
// work folder is renamed to "<name>.untrusted" with a log line, and neither replayed nor
// deleted; one that cannot be renamed raises, and nothing more is removed from the work
// folder. The work folder is opened once, beneath the core where it lies there (a link that
// leads out of the core is followed only as it leads at that open), and everything in it is
// listed, loaded, renamed and deleted beneath it.
void RecoverInterruptedOperations(const std::string& workFolder);
// True when an unfinished journal in the work folder still needs the folder (or a file in it);
// always while a journal that does not load lies there, and (countUntrusted) while one set
// aside as "*.untrusted" does, since either may name anything.
bool FolderNeededByJournal(const std::string& workFolder, const std::string& folder, bool countUntrusted = true);
