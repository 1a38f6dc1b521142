/*
 * Puts a counting gate in front of another platform's operations, so that a chosen one fails with
 * a chosen error before the inner platform sees it. Counted methods ask Hit first, which raises
 * the kind's counter, runs the callback and checks the rules set by FailAt and FailAtAny. Two
 * further conditions act after that gate: a full disk, judged against the room reserved per file,
 * and a forced crossing between file systems, which turns moves into copies or refuses renames
 * with EXDEV. Errors are stored in the inner platform, where LastError reads them.
 */
#include "platform/TFaultPlatform.h"

#include <algorithm>
#include <cerrno>

void TFaultPlatform::FailAt(TKind kind, int nth, int error, bool sticky) {
    // The number is kept as an absolute count: after three writes, nth 2 stores 5, so the fifth
    // write fails. A second call for the same kind replaces the first rule.
    FRules[kind] = {FCounts[kind] + nth, error, sticky};
}

// Counted from the sum over all kinds, so it works beside the rules per kind instead of replacing
// them.
void TFaultPlatform::FailAtAny(int nth, int error) { FAnyRule = {TotalCount() + nth, error, false}; }

void TFaultPlatform::Reset() {
    // Counters and rules must go together, since the rules hold absolute counts. Disk-full state,
    // reserved room, forced crossing, hold refusal and the callback stay as they are.
    FCounts.fill(0);
    FRules.fill(TRule{});
    FAnyRule = TRule{};
}

int TFaultPlatform::TotalCount() const {
    int n = 0;
    for (int c : FCounts) n += c;
    return n;
}

bool TFaultPlatform::Hit(TKind kind) {
    // Raised before the callback runs, so a FailAt(kind, 1) made inside the callback means the
    // operation after this one.
    int n = ++FCounts[kind];
    if (OnOperation) OnOperation(kind, n);
    const TRule& r = FRules[kind];
    // Nth 0 marks a rule that is not set. Without Sticky only the exact number matches; with Nth 5
    // and Sticky, operations 5, 6 and so on fail.
    if (r.Nth > 0 && (n == r.Nth || (r.Sticky && n > r.Nth))) {
        FInner.SetLastError(r.Error);
        return true;
    }
    // The total already includes this operation. When the kind's own rule has failed the same
    // operation, this check is not reached and that number is used up.
    if (FAnyRule.Nth > 0 && TotalCount() == FAnyRule.Nth) {
        FInner.SetLastError(FAnyRule.Error);
        return true;
    }
    return false;
}

int TFaultPlatform::OpenFile(const std::string& path, uint16_t mode) {
    return Hit(Open) ? -1 : FInner.OpenFile(path, mode);
}
int TFaultPlatform::ReopenFile(int handle, uint16_t mode) {
    return Hit(Open) ? -1 : FInner.ReopenFile(handle, mode);
}
int64_t TFaultPlatform::ReadFile(int handle, void* buffer, int64_t count) {
    return Hit(Read) ? -1 : FInner.ReadFile(handle, buffer, count);
}
int64_t TFaultPlatform::WriteFile(int handle, const void* buffer, int64_t count) {
    // The write is counted even when the disk is full, and an injected error takes precedence over
    // ENOSPC.
    if (Hit(Write)) return -1;
    if (!Fits(handle, count)) {
        FInner.SetLastError(ENOSPC);
        return -1;
    }
    return FInner.WriteFile(handle, buffer, count);
}
bool TFaultPlatform::Fits(int handle, int64_t count) {
    if (!FDiskFull) return true;
    // Room is looked up by the file's identity, not by handle number, so a second handle to the
    // same file shares its reservation.
    const auto room = FReserved.find(FInner.HandleIdentity(handle));
    // Moving by 0 from the current position (origin 1) reads the position. It goes to the inner
    // platform, so the probe does not count as a Seek.
    const int64_t at = FInner.SeekFile(handle, 0, 1);
    // With 100 bytes reserved and the position at 60, a write of 40 fits and one of 41 does not. A
    // file without an entry, or a position that cannot be read, means no room.
    return room != FReserved.end() && at >= 0 && at + count <= room->second;
}
bool TFaultPlatform::ReserveFileSpace(int handle, int64_t end) {
    // A file not seen before gets an entry with room 0.
    int64_t& room = FReserved[FInner.HandleIdentity(handle)];
    // Room already held is granted again even on a full disk, without asking the inner platform.
    if (end <= room) return true;
    if (FDiskFull) {
        FInner.SetLastError(ENOSPC);
        return false;
    }
    if (!FInner.ReserveFileSpace(handle, end)) return false;
    // Raised only after the inner reservation succeeded, so a failed one leaves the old limit in
    // force.
    room = end;
    return true;
}
int64_t TFaultPlatform::SeekFile(int handle, int64_t offset, int origin) {
    return Hit(Seek) ? -1 : FInner.SeekFile(handle, offset, origin);
}
bool TFaultPlatform::TruncateFile(int handle, int64_t size) {
    if (Hit(Truncate) || !FInner.TruncateFile(handle, size)) return false;
    // As the file systems do: the room past the new end goes back to the disk.
    const auto room = FReserved.find(FInner.HandleIdentity(handle));
    // Only lowers the limit: room 100 becomes 40 when the file is cut to 40, but stays 100 when it
    // is set to 200.
    if (room != FReserved.end()) room->second = std::min(room->second, size);
    return true;
}
// The gate stands left of the && here and in the methods below: a failing operation never reaches
// the inner platform and changes nothing on disk.
bool TFaultPlatform::SyncFile(int handle) { return !Hit(Sync) && FInner.SyncFile(handle); }
bool TFaultPlatform::SetFileDateHandle(int handle, uint32_t dosDateTime) {
    return !Hit(SetDate) && FInner.SetFileDateHandle(handle, dosDateTime);
}
bool TFaultPlatform::ForceDirectories(const std::string& path) {
    return !Hit(CreateDir) && FInner.ForceDirectories(path);
}
bool TFaultPlatform::RemoveDirectory(const std::string& path) {
    return !Hit(RemoveDir) && FInner.RemoveDirectory(path);
}
// A rename within one folder never crosses a file system: only moves between folders are
// forced through a copy.
bool TFaultPlatform::ForcedAcross(const std::string& source, const std::string& target) const {
    if (!FCrossDevice) return false;
    // Compares the text before the last slash: "/a/x" to "/a/y" stays a rename, "/a/x" to "/b/x"
    // is forced across.
    auto folder = [](const std::string& path) {
        const size_t slash = path.find_last_of('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    };
    return folder(source) != folder(target);
}

bool TFaultPlatform::MoveFile(const std::string& source, const std::string& target) {
    // Cleared before the gate, so an injected failure does not leave the path of an earlier move
    // behind.
    SetLastFailedPath(std::string());
    if (Hit(Move)) return false;
    // The move itself is counted once here; the steps of a forced copy then take numbers of their
    // own, which shifts what FailAtAny reaches.
    return ForcedAcross(source, target) ? MoveByCopy(*this, source, target) : FInner.MoveFile(source, target);
}
bool TFaultPlatform::MoveFileNotInUse(const std::string& source, const std::string& target) {
    SetLastFailedPath(std::string());
    if (Hit(Move)) return false;
    return ForcedAcross(source, target) ? MoveByCopy(*this, source, target) : FInner.MoveFileNotInUse(source, target);
}
bool TFaultPlatform::RenameNoReplace(const std::string& source, const std::string& target) {
    SetLastFailedPath(std::string());
    if (Hit(Move)) return false;
    if (ForcedAcross(source, target)) {
        SetLastError(EXDEV);
        return false;
    }
    return FInner.RenameNoReplace(source, target);
}
bool TFaultPlatform::RenameIntoFolder(const std::string& source, const std::string& folderPath,
                                      const std::string& name, const std::string& folderIdentity, bool replace) {
    SetLastFailedPath(std::string());
    if (Hit(Move)) return false;
    // The target path is joined only so that ForcedAcross can cut it back to folderPath.
    if (ForcedAcross(source, folderPath + "/" + name)) {
        SetLastError(EXDEV);
        return false;
    }
    return FInner.RenameIntoFolder(source, folderPath, name, folderIdentity, replace);
}
bool TFaultPlatform::RenameIntoFolderFrom(int sourceFolder, const std::string& sourceName,
                                          const std::string& folderPath, const std::string& name,
                                          const std::string& folderIdentity, bool replace) {
    SetLastFailedPath(std::string());
    if (Hit(Move)) return false;
    // The source folder is known only by its handle, so identities are compared instead of paths.
    // A folder that cannot be looked at counts as a different one.
    if (FCrossDevice) {
        const auto from = FInner.LookIn(sourceFolder, ".");
        const auto into = FInner.Look(folderPath);
        if (!from || !into || from->Identity != into->Identity) {
            SetLastError(EXDEV);
            return false;
        }
    }
    return FInner.RenameIntoFolderFrom(sourceFolder, sourceName, folderPath, name, folderIdentity, replace);
}
bool TFaultPlatform::RenameBetween(int fromFolder, const std::string& fromName, int toFolder,
                                   const std::string& toName) {
    SetLastFailedPath(std::string());
    return !Hit(Move) && FInner.RenameBetween(fromFolder, fromName, toFolder, toName);
}
namespace {

// The folder a name beneath a held folder lies in, opened through the platform, and its last
// part; Owned: the handle is one of its own (a name of one part lies in the held folder).
struct TParentOf {
    int Fd = -1;
    bool Owned = false;
    std::string Last;
    TPlatform& Inner;
    TParentOf(TPlatform& inner, int folder, const std::string& name) : Inner(inner) {
        // "a/b/c" opens "a/b" and keeps "c" as Last; plain "c" uses the caller's handle. The open
        // goes to the inner platform and is not counted.
        const size_t cut = name.find_last_of('/');
        Last = cut == std::string::npos ? name : name.substr(cut + 1);
        Owned = cut != std::string::npos;
        Fd = Owned ? inner.OpenBeneath(folder, name.substr(0, cut), true) : folder;
    }
    ~TParentOf() {
        // The caller's own handle must stay open. An object that owns its handle must not be
        // copied, or the handle would be closed twice.
        if (Owned && Fd >= 0) Inner.CloseFile(Fd);
    }
    // Names the entry through the open handle, so the path works only while this object lives.
    std::string Path() const { return "/proc/self/fd/" + std::to_string(Fd) + "/" + Last; }
};

// Handles to one folder match by identity, whatever names they were opened under. A failed look on
// either side makes them different.
bool SameFolder(TPlatform& p, int a, int b) {
    const auto x = p.LookAt(a), y = p.LookAt(b);
    return x && y && x->Identity == y->Identity;
}

} // namespace

bool TFaultPlatform::RenameBeneath(int fromFolder, const std::string& fromName, int toFolder,
                                   const std::string& toName, TRenameMode mode) {
    SetLastFailedPath(std::string());
    if (Hit(Move)) return false;
    if (FCrossDevice) {
        const TParentOf from(FInner, fromFolder, fromName), to(FInner, toFolder, toName);
        if (from.Fd < 0 || to.Fd < 0) return false;
        if (!SameFolder(FInner, from.Fd, to.Fd)) {
            SetLastError(EXDEV);
            return false;
        }
    }
    return FInner.RenameBeneath(fromFolder, fromName, toFolder, toName, mode);
}
bool TFaultPlatform::MoveBeneath(int fromFolder, const std::string& fromName, int toFolder,
                                 const std::string& toName, bool replace, bool notInUse) {
    SetLastFailedPath(std::string());
    if (Hit(Move)) return false;
    if (FCrossDevice) {
        const TParentOf from(FInner, fromFolder, fromName), to(FInner, toFolder, toName);
        if (from.Fd < 0 || to.Fd < 0) return false;
        // Both parents stay in scope until MoveByCopy returns, which keeps the handles behind the
        // two paths open.
        if (!SameFolder(FInner, from.Fd, to.Fd)) return MoveByCopy(*this, from.Path(), to.Path());
    }
    return FInner.MoveBeneath(fromFolder, fromName, toFolder, toName, replace, notInUse);
}
bool TFaultPlatform::DeleteFile(const std::string& path) { return !Hit(Delete) && FInner.DeleteFile(path); }
bool TFaultPlatform::CopyFile(const std::string& source, const std::string& target) {
    return !Hit(Copy) && FInner.CopyFile(source, target);
}
// A whole tree is one Copy operation here, however many files it holds.
bool TFaultPlatform::CopyTree(const std::string& source, const std::string& target) {
    return !Hit(Copy) && FInner.CopyTree(source, target);
}
bool TFaultPlatform::DeleteTree(const std::string& path) {
    return !Hit(RemoveTree) && FInner.DeleteTree(path);
}
// Shares the Sync counter with SyncFile, so a rule for the nth sync counts files and folders
// together.
bool TFaultPlatform::SyncDirectory(const std::string& path) {
    return !Hit(Sync) && FInner.SyncDirectory(path);
}
bool TFaultPlatform::SetAttributes(const std::string& path, uint32_t attributes) {
    return !Hit(SetAttr) && FInner.SetAttributes(path, attributes);
}
bool TFaultPlatform::SetPermissions(const std::string& path, const TPermissions& permissions) {
    return !Hit(SetAttr) && FInner.SetPermissions(path, permissions);
}
bool TFaultPlatform::SetTimes(const std::string& path, const TTimes& times) {
    return !Hit(SetDate) && FInner.SetTimes(path, times);
}
// Creating keys, writing values and deleting values share the RegWrite counter; registry reads are
// not counted.
bool TFaultPlatform::RegCreateKey(const std::string& key) { return !Hit(RegWrite) && FInner.RegCreateKey(key); }
bool TFaultPlatform::RegWriteString(const std::string& key, const std::string& name, const std::string& value) {
    return !Hit(RegWrite) && FInner.RegWriteString(key, name, value);
}
bool TFaultPlatform::RegWriteInteger(const std::string& key, const std::string& name, int64_t value) {
    return !Hit(RegWrite) && FInner.RegWriteInteger(key, name, value);
}
bool TFaultPlatform::RegDeleteValue(const std::string& key, const std::string& name) {
    return !Hit(RegWrite) && FInner.RegDeleteValue(key, name);
}
