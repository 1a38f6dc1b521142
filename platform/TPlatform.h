#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Everything the engine asks of the operating system goes through this interface.
// Operations that can fail return false (or an invalid value) and leave the system's
// error code in LastError(), the way the Windows calls the program was modelled on do;
// the engine turns that into its messages. One Linux implementation exists
// (TLinuxPlatform); tests wrap it with TFaultPlatform to make the Nth operation of a
// kind fail.
//
// Paths given to these operations are native paths (Linux: "/" separators).

// Error code of a move that the user cancelled; callers turn it into "Aborted by user".
inline constexpr int ErrorCancelled = 1223;
// Error code of an open refused because the path is a device, pipe or socket: only
// regular files are data files and archives, and opening the others can wait for ever
// (a pipe without a writer) or act on a device.
inline constexpr int ErrorNotRegularFile = 0x20000001;
// Error code of a named lock refused because the shared fallback folder for locks is a
// link, belongs to another user or can be written by other users.
inline constexpr int ErrorUnsafeFolder = 0x20000002;
// Error code of an open of one of the program's own files (fmPrivate) refused because the
// file belongs to another user.
inline constexpr int ErrorNotOwnFile = 0x20000003;

// File attribute bits as the archive stores them.
enum : uint32_t {
    faReadOnly = 0x01,
    faHidden = 0x02,
    faDirectory = 0x10,
    faArchive = 0x20,
};

// Open modes of the checked file stream.
enum : uint16_t {
    fmCreate = 0xFFFF,      // new empty file (an existing one is emptied), read-write, exclusive
    fmCreateNew = 0xFFFE,   // new file where nothing stands (not even a link), read-write, exclusive
    fmCreatePrivate = 0xFFFD,    // fmCreate of one of the program's own files (see fmPrivate)
    fmCreateNewPrivate = 0xFFFC, // fmCreateNew of one of the program's own files
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020, // others may read
    fmShareDenyRead = 0x0030,  // others may write
    fmShareDenyNone = 0x0040,
    fmAppend = 0x0100,         // with an open mode that writes: every write goes to the end
    // With an open mode (not the create modes, which have their own private forms): one of
    // the program's own files (log, settings, backup list, journal, lock). A final link is
    // never followed (ELOOP), a file made gets 0600 whatever the umask, and a file of
    // another user is refused (ErrorNotOwnFile).
    fmPrivate = 0x0200,
};

class TPlatform {
public:
    virtual ~TPlatform() = default;

    // ---- errors -------------------------------------------------------------------
    virtual int LastError() const = 0;
    virtual void SetLastError(int code) = 0;
    // The system's text for an error code, trimmed; "Error code %d" when it has none.
    virtual std::string ErrorText(int code) const = 0;

    // ---- files: handles ---------------------------------------------------------------
    // Returns a handle (>= 0) or -1. Sharing bits become advisory locks. A folder fails
    // with the system's "is a directory", a pipe or socket with ErrorNotRegularFile,
    // without waiting. A character device opens (a sink such as /dev/null); callers that
    // need a data file or archive check FileExists, which is false for it.
    virtual int OpenFile(const std::string& path, uint16_t mode) = 0;
    // Opens the file an open handle refers to anew, in one of OpenFile's modes but
    // fmCreateNew, wherever its name has moved since: whatever stands at its path by now is
    // not opened at all. -1 when it cannot (LastError(): ENOSYS where the system gives no way
    // to reopen a handle).
    virtual int ReopenFile(int handle, uint16_t mode) = 0;
    virtual int64_t ReadFile(int handle, void* buffer, int64_t count) = 0;   // -1 on failure
    virtual int64_t WriteFile(int handle, const void* buffer, int64_t count) = 0;
    virtual int64_t SeekFile(int handle, int64_t offset, int origin) = 0;    // -1 on failure
    // Cuts or extends the file to size; room reserved past the new end is given back.
    virtual bool TruncateFile(int handle, int64_t size) = 0;
    virtual bool SyncFile(int handle) = 0;
    // Reserves room on the disk for the open file to grow to end bytes, without changing its
    // size: writes up to there cannot fail for a full disk. False when the disk has no room
    // for it (LastError()); true, promising nothing, where the file system cannot reserve.
    virtual bool ReserveFileSpace(int handle, int64_t end) = 0;
    // Sets the modification time of an open, writable file from a DOS date-time.
    virtual bool SetFileDateHandle(int handle, uint32_t dosDateTime) = 0;
    virtual void CloseFile(int handle) = 0;

    // ---- files: by name ---------------------------------------------------------------
    // A regular file (also through links); false for folders, devices, pipes, sockets.
    virtual bool FileExists(const std::string& path) const = 0;
    virtual bool DirectoryExists(const std::string& path) const = 0;
    virtual int64_t FileSize(const std::string& path) const = 0;      // -1 when missing
    // Creates the folder with every missing parent; true when it exists afterwards.
    virtual bool ForceDirectories(const std::string& path) = 0;
    virtual bool RemoveDirectory(const std::string& path) = 0;        // empty folder only
    // Moves a file, link or folder, replacing an existing target file; across file systems
    // it is MoveByCopy.
    virtual bool MoveFile(const std::string& source, const std::string& target) = 0;
    // MoveFile for a file or folder that somebody may still be using, the way Windows
    // refuses to move an open file: fails with the system's "in use" error
    // (ErrorText: "... being used by another process.") when another handle holds an
    // advisory lock on the source or on a file below a source folder. A database engine
    // holds one on every database it has open. The locks taken to find out are held until
    // the move is done, so nobody attaches to the file in between.
    virtual bool MoveFileNotInUse(const std::string& source, const std::string& target) = 0;
    // Renames a file, link or folder within one file system, so that it keeps its identity,
    // and never over something: fails with EEXIST when anything stands at the target, and
    // with EXDEV (nothing copied) when the target lies on another file system.
    virtual bool RenameNoReplace(const std::string& source, const std::string& target) = 0;
    // Renames source to name inside the folder at folderPath (absolute, every link already
    // resolved), as long as that path passes through no symbolic link at the moment of the
    // rename and, when folderIdentity is given (FolderIdentity's form), names that folder: a
    // folder swapped for a link, or for another folder, fails with ESTALE and nothing moves.
    // replace: what stands at the name is replaced (a folder only by a folder), else never
    // (EEXIST). EXDEV, nothing done, when source lies on another file system.
    virtual bool RenameIntoFolder(const std::string& source, const std::string& folderPath, const std::string& name,
                                  const std::string& folderIdentity, bool replace) = 0;
    // RenameIntoFolder of a bare name (no "/") in a folder opened with OpenFolder: what is
    // renamed is taken from that folder even where its path leads elsewhere by now.
    virtual bool RenameIntoFolderFrom(int sourceFolder, const std::string& sourceName, const std::string& folderPath,
                                      const std::string& name, const std::string& folderIdentity, bool replace) = 0;
    // Renames a bare name in one folder opened with OpenFolder to a bare name in another,
    // never over something (EEXIST), whatever the folders' paths lead to by now; EXDEV,
    // nothing done, when they lie on two file systems.
    virtual bool RenameBetween(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName) = 0;
    // Marks a regular file (not through a link) as held by this process until the handle
    // is closed (CloseFile): another process's HoldFile of it fails, LastError() then
    // EWOULDBLOCK, and this process's own opens of the file are not hindered. create makes
    // the file, failing when anything stands at the path. A file this process may only
    // read is held against writers' holds only. -1 when the file cannot be opened or made,
    // or somebody else holds it.
    virtual int HoldFile(const std::string& path, bool create) = 0;
    virtual bool DeleteFile(const std::string& path) = 0;
    // Copies a regular file to a new name with its mode and times (to the nanosecond),
    // synced; the target appears whole or not at all.
    virtual bool CopyFile(const std::string& source, const std::string& target) = 0;
    // Copies a file, a symbolic link (as the link itself) or a folder with everything below
    // it to a new name on any file system, keeping modes, owner and group (where the system
    // lets this process set them), links, and times to the nanosecond (a folder's after its
    // content); special files are made anew. The target appears whole under its name, or
    // not at all. When it fails, LastFailedPath() names the file it stopped at.
    virtual bool CopyTree(const std::string& source, const std::string& target) = 0;
    // Deletes a folder and everything below it; true when nothing is left.
    virtual bool DeleteTree(const std::string& path) = 0;
    // Syncs a folder so that renames and creations in it survive a crash.
    virtual bool SyncDirectory(const std::string& path) = 0;
    // The attribute bits (faReadOnly, ...) or -1 when the file is missing.
    virtual int32_t GetAttributes(const std::string& path) const = 0;
    // Applies faReadOnly (write permission); the other bits are accepted and ignored. A
    // symbolic link at the path has no attributes of its own: it is left as it is (true),
    // and what it leads to is never changed through it.
    virtual bool SetAttributes(const std::string& path, uint32_t attributes) = 0;
    // Permission bits (07777), owner and group of the file or folder at the path (a final
    // link followed); nullopt when it is missing.
    struct TPermissions {
        uint32_t Mode = 0;
        uint32_t Owner = 0;
        uint32_t Group = 0;
    };
    virtual std::optional<TPermissions> GetPermissions(const std::string& path) const = 0;
    // Gives the file the permission bits, and the owner and group where this process may
    // (root; a group the user belongs to); a refused change of owner is not an error.
    // Never through a final symbolic link: a link at the path fails with ELOOP.
    virtual bool SetPermissions(const std::string& path, const TPermissions& permissions) = 0;
    // The permission bits a new file gets under this process's umask (0666 less the umask).
    virtual uint32_t NewFileMode() const = 0;
    // Access and modification times, in nanoseconds since 1970, of the file, folder or link
    // at the path itself (a final link not followed).
    struct TTimes {
        int64_t AccessNs = 0;
        int64_t ModifyNs = 0;
        // The last change of the content or the metadata; only read (SetTimes ignores it),
        // and nobody can set it back.
        int64_t ChangeNs = 0;
    };
    virtual std::optional<TTimes> GetTimes(const std::string& path) const = 0;
    virtual bool SetTimes(const std::string& path, const TTimes& times) = 0;
    // The modification time as a DOS date-time in local time, or 0 when missing.
    virtual uint32_t GetFileDate(const std::string& path) const = 0;
    // A text that is the same for two paths of one folder (through links) and different for
    // different folders; empty when the path cannot be read.
    virtual std::string FolderIdentity(const std::string& path) const = 0;
    // The absolute path with every link along it resolved; the part that does not exist yet
    // is kept as written. Empty when the path passes through a link that leads nowhere, a
    // loop of links, or a part that cannot be read.
    virtual std::string ResolveLinks(const std::string& path) const = 0;
    // The identity of the file, folder or link at the path itself, not following a final
    // link; empty when nothing is there. It is "device:inode", followed by ":birth time" (in
    // nanoseconds) where the file system keeps one: an inode number is handed out again once
    // its object is gone (ext4 gives the next file made in a folder the number just freed),
    // so only the birth time tells a file made at a removed one's name from the one removed.
    // Compare an identity recorded by an earlier program with SameIdentity.
    virtual std::string FileIdentity(const std::string& path) const = 0;
    // The identity, in FileIdentity's form, of the file an open handle refers to (wherever
    // its name has moved since); empty for a handle that is not open.
    virtual std::string HandleIdentity(int handle) const = 0;
    // Whether the path itself is a symbolic link.
    virtual bool IsSymbolicLink(const std::string& path) const = 0;
    // What one look at the file, folder or link at a path finds, never following a final
    // link: what it is, and the attributes, permissions, times and identity of that object
    // itself (those a link leads to need their own calls).
    struct TLook {
        enum TKind : uint8_t { File, Folder, Link, Other };
        TKind Kind = Other;
        uint32_t Attributes = 0; // GetAttributes' bits (a link: faArchive, and no faReadOnly)
        TPermissions Permissions;
        TTimes Times;
        std::string Identity; // FileIdentity's form
    };
    // nullopt when nothing is there or it cannot be looked at (LastError() says why).
    virtual std::optional<TLook> Look(const std::string& path) const = 0;
    // The same look at the object an open handle refers to (wherever its name has moved
    // since); nullopt for a handle that is not open.
    virtual std::optional<TLook> LookAt(int handle) const = 0;
    // Opens a folder (links along the path followed) so that names in it can be looked at
    // without walking its path each time; -1 when it cannot (LastError()). Closed with
    // CloseFile. The handle keeps naming that folder wherever it moves.
    virtual int OpenFolder(const std::string& path) = 0;
    // Look for a bare name (no "/") in a folder opened with OpenFolder.
    virtual std::optional<TLook> LookIn(int folder, const std::string& name) const = 0;
    // Makes a file of a bare name (no "/") in a folder opened with OpenFolder and opens it as
    // OpenFile's fmCreateNew does: it fails when anything stands at the name (a link is never
    // followed), and it lands in that folder even where the folder's path leads elsewhere by
    // now (a folder swapped for a link is never written through). -1 when it cannot
    // (LastError()). own: one of the program's own files, made 0600 whatever the umask.
    virtual int CreateFileIn(int folder, const std::string& name, bool own = false) = 0;
    // Makes a folder of a bare name in a folder opened with OpenFolder (it lands there even
    // where that folder's path leads elsewhere by now) and opens it as OpenFolder does; -1
    // when it cannot (LastError(): EEXIST where anything stands at the name).
    virtual int MakeFolderIn(int folder, const std::string& name) = 0;
    // Opens the folder of a bare name in a folder opened with OpenFolder as OpenFolder does,
    // never through a link standing at the name; -1 when it cannot (LastError()).
    virtual int OpenFolderIn(int folder, const std::string& name) = 0;
    // Reads a secret key file of the given size, making it (random bytes, owner-only
    // permissions) when missing. Fails when the file is not a regular file owned by this
    // user with no permissions for others, or has another size.
    virtual bool ReadOrCreateKeyFile(const std::string& path, size_t size, std::string& key) = 0;
    // Names (not paths) of the entries of a folder, without "." and "..".
    virtual bool ListDirectory(const std::string& path, std::vector<std::string>& names) const = 0;
    // The same for a folder opened with OpenFolder, wherever it has moved since.
    virtual bool ListDirectoryIn(int folder, std::vector<std::string>& names) const = 0;

    // ---- names beneath a folder held open (THeldFolder) --------------------------------------
    // folder: a handle of OpenFolder. name: relative, of one part or several ("a/b/c"),
    // resolved beneath the folder by the kernel (openat2 with RESOLVE_BENEATH; where it lacks
    // that, a walk of one part at a time that follows the same rules): a symbolic link on the
    // way is followed while it stays beneath the folder, and ".." too; a name or link that
    // leads out of it (an absolute link, ".." above it) fails with EXDEV, a magic link of
    // /proc with ELOOP or EXDEV. A folder on the way swapped for a link to elsewhere is never
    // passed through. The last part is acted on itself, never followed, unless said.
    // Opens what stands at the name (followLast: a final link followed beneath the folder)
    // to name it only, as OpenFolder does; a folder's handle serves these calls in turn. -1
    // when it cannot (LastError()).
    virtual int OpenBeneath(int folder, const std::string& name, bool followLast) = 0;
    virtual std::optional<TLook> LookBeneath(int folder, const std::string& name) const = 0;
    // CreateFileIn and MakeFolderIn of a name beneath the folder.
    virtual int CreateFileBeneath(int folder, const std::string& name) = 0;
    virtual int MakeFolderBeneath(int folder, const std::string& name) = 0;
    // How a rename treats what stands at its target.
    enum class TRenameMode : uint8_t { Replace, NoReplace, Exchange };
    // renameat2 of a name beneath one folder to a name beneath another (or the same): EEXIST
    // for NoReplace where anything stands there, EXDEV when they lie on two file systems.
    virtual bool RenameBeneath(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                               TRenameMode mode) = 0;
    // A move from beneath one folder to beneath another: the rename, and between file systems
    // MoveByCopy (of what the handles name, never by walking a path again). notInUse: fails
    // as MoveFileNotInUse does where a file moved is in use. replace: as MoveFile, else never
    // over something (EEXIST).
    virtual bool MoveBeneath(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                             bool replace, bool notInUse) = 0;
    // Removes the file, link or empty folder at the name.
    virtual bool RemoveBeneath(int folder, const std::string& name) = 0;
    // Removes what stands at the name and, for a folder, everything in it, each part reached
    // from its folder's handle and no link followed (a link goes as a link); true when
    // nothing stands there afterwards.
    virtual bool RemoveTreeBeneath(int folder, const std::string& name) = 0;
    // SetAttributes, SetPermissions and SetTimes of what stands at the name: a link there is
    // left as it is by SetAttributes and fails SetPermissions (ELOOP); SetTimes sets a
    // link's own.
    virtual bool SetAttributesBeneath(int folder, const std::string& name, uint32_t attributes) = 0;
    virtual bool SetPermissionsBeneath(int folder, const std::string& name, const TPermissions& permissions) = 0;
    virtual bool SetTimesBeneath(int folder, const std::string& name, const TTimes& times) = 0;
    // The names in the folder at the name (a final link followed beneath the folder).
    virtual bool ListBeneath(int folder, const std::string& name, std::vector<std::string>& names) const = 0;

    // ---- settings store ("registry" of the current user) ------------------------------
    // A key is a path like "Software\Orvane\Core"; it exists when its section exists.
    virtual bool RegKeyExists(const std::string& key) = 0;
    virtual bool RegCreateKey(const std::string& key) = 0;
    virtual std::optional<std::string> RegReadString(const std::string& key, const std::string& name) = 0;
    virtual std::optional<int64_t> RegReadInteger(const std::string& key, const std::string& name) = 0;
    // Writes fail (false) when the key does not exist.
    virtual bool RegWriteString(const std::string& key, const std::string& name, const std::string& value) = 0;
    virtual bool RegWriteInteger(const std::string& key, const std::string& name, int64_t value) = 0;
    virtual bool RegValueExists(const std::string& key, const std::string& name) = 0;
    virtual bool RegDeleteValue(const std::string& key, const std::string& name) = 0;
    // The file that holds the settings store.
    virtual std::string RegistryFile() const = 0;

    // ---- named locks (mutexes) -------------------------------------------------------------
    // Takes the named lock for this process; returns a handle >= 0, or -1: LastError() is
    // EWOULDBLOCK when another process holds it, ErrorUnsafeFolder when the folder for
    // locks is one somebody else could have prepared, else why the lock file cannot be made.
    virtual int AcquireNamedLock(const std::string& name) = 0;
    virtual void ReleaseNamedLock(int handle) = 0;
    // True while some process holds the named lock; never for a lock in an unsafe folder.
    virtual bool IsNamedLockHeld(const std::string& name) = 0;

    // ---- places ------------------------------------------------------------------------------
    // The folder of orvndbm.ini, orvndbm.log and qkpfiles.mt (see TLinuxPlatform).
    virtual std::string ProgramHome() = 0;
    // The full path of the running program file.
    virtual std::string ProgramFile() = 0;
    // The user's documents folder as the desktop reports it; empty when none is known.
    virtual std::string DocumentsFolder() = 0;
    // Folder for lock files and instance sockets: $XDG_RUNTIME_DIR; without it the session's
    // /run/user/<uid> when it exists (a scheduler's environment lacks the variable, and
    // the locks of the user's session must be seen); else <$TMPDIR or /tmp>/orvane-<uid>,
    // made 0700, which named locks use only while it is a real folder of this user that
    // nobody else can write to.
    virtual std::string RuntimeFolder() = 0;
    // A line for the system log (syslog), for messages that have nowhere else to go.
    virtual void SystemLog(const std::string& message) = 0;
    // Whether file names ignore letter case on this system.
    virtual bool NamesIgnoreCase() const = 0;

    // ---- users ---------------------------------------------------------------------------------
    // The user this process acts as (its effective user).
    virtual uint32_t CurrentUser() const = 0;
    // The login name of a user, or the number as text when the system knows none.
    virtual std::string UserName(uint32_t user) const = 0;
    // Whether a user other than the given one belongs to the group (as a listed member or
    // by having it as the primary group): what such a group may write, others may write.
    virtual bool GroupHasOtherMembers(uint32_t group, uint32_t user) const = 0;

    // ---- libraries ---------------------------------------------------------------------------
    // Loads a shared library by bare name: the program's folder first, then the system's
    // search. Returns nullptr when it cannot.
    virtual void* LoadLibrary(const std::string& name) = 0;
    virtual void* GetProcAddress(void* library, const std::string& symbol) = 0;
    virtual void FreeLibrary(void* library) = 0;
};

// The platform in force. Tests may replace it; the previous one is returned.
TPlatform& Platform();
TPlatform* SetPlatform(TPlatform* platform);

// Whether an identity recorded earlier (FileIdentity's form) names the object an identity
// taken now names. A recorded identity without a birth time (from a program that kept
// none) names it when device and inode agree and the object now was born at bornBy (in
// nanoseconds) or before: the time the record was written at the latest; otherwise the two
// must be equal. An empty identity names nothing.
bool SameIdentity(const std::string& recorded, const std::string& now, int64_t bornBy = INT64_MAX);
// Whether an identity (FileIdentity's form) carries a birth time.
bool HasBirthTime(const std::string& identity);

// The processors this process may run on (its affinity: a container's or taskset's share
// of the machine, not the machine's count); at least 1.
unsigned UsableProcessors();

// A lock or socket name made safe for a file name: every character outside A-Za-z0-9._-
// becomes "_".
std::string SafeObjectName(const std::string& name);

// The move MoveFile falls back on between file systems, over the platform's own operations:
// the source is copied whole under the target's name (CopyTree), then removed file by file,
// the deepest first. When the removal of a folder stops half-way, it fails with the error,
// and the copy and what is left of the source both stay: nothing is then the only copy of
// a file. A file or link whose removal fails is still whole where it was: its copy is
// deleted, and the move fails with the removal's error.
bool MoveByCopy(TPlatform& platform, const std::string& source, const std::string& target);
// The file at which the last copy, removal or move of several steps of this thread failed
// (empty when it failed on the path it was given, or did not fail).
std::string LastFailedPath();
void SetLastFailedPath(const std::string& path);

// DOS date-time (local time) conversions.
uint32_t UnixToDosDateTime(int64_t unixSeconds);
int64_t DosDateTimeToUnix(uint32_t dos);
