#pragma once

#include "platform/TPlatform.h"

#include <array>
#include <functional>
#include <map>
#include <string>

// A platform that passes every call to another one, counts the operations that change
// or read files, and makes a chosen one fail with a chosen error. Tests use it to walk a
// failure (or, through OnOperation, a crash) through every step of an operation.
class TFaultPlatform : public TPlatform {
public:
    enum TKind { Open, Read, Write, Seek, Truncate, Sync, SetDate, CreateDir, RemoveDir, Move, Delete,
                 RemoveTree, SetAttr, RegWrite, Copy, KindCount };

    explicit TFaultPlatform(TPlatform& inner) : FInner(inner) {}

    // The nth operation of the kind (1 = the next one) fails with the error, once. With
    // sticky set, it and every later one of that kind fail.
    void FailAt(TKind kind, int nth, int error = 5 /* EIO */, bool sticky = false);
    // The nth counted operation of any kind (1 = the next one) fails with the error, once.
    void FailAtAny(int nth, int error = 5 /* EIO */);
    void Reset();
    int Count(TKind kind) const { return FCounts[kind]; }
    int TotalCount() const;
    // Called before each counted operation with its kind and its number in that kind.
    std::function<void(TKind, int)> OnOperation;
    // Every move takes the way between file systems (MoveByCopy over this platform, so that
    // its copy and each removal are counted and can fail), wherever the paths lie. A move
    // that must not touch a file in use is then not checked for locks.
    void SetCrossDevice(bool on) { FCrossDevice = on; }
    // Every hold is refused with the error and makes nothing, as on a file system without
    // locks (ENOLCK); 0 passes holds on again. Holds are not counted.
    void RefuseHolds(int error) { FHoldRefusal = error; }

    int LastError() const override { return FInner.LastError(); }
    void SetLastError(int code) override { FInner.SetLastError(code); }
    std::string ErrorText(int code) const override { return FInner.ErrorText(code); }

    int OpenFile(const std::string& path, uint16_t mode) override;
    // Counted as an open.
    int ReopenFile(int handle, uint16_t mode) override;
    int64_t ReadFile(int handle, void* buffer, int64_t count) override;
    int64_t WriteFile(int handle, const void* buffer, int64_t count) override;
    int64_t SeekFile(int handle, int64_t offset, int origin) override;
    bool TruncateFile(int handle, int64_t size) override;
    bool SyncFile(int handle) override;
    // Not counted. While the disk is full (SetDiskFull), only room already reserved.
    bool ReserveFileSpace(int handle, int64_t end) override;
    // A full disk: every write fails with ENOSPC but where it lands within room reserved for
    // its file (ReserveFileSpace, kept per file, given back past a truncation), and no new
    // room can be reserved. Off again: writes and reservations pass.
    void SetDiskFull(bool full) { FDiskFull = full; }
    bool SetFileDateHandle(int handle, uint32_t dosDateTime) override;
    void CloseFile(int handle) override { FInner.CloseFile(handle); }

    bool FileExists(const std::string& path) const override { return FInner.FileExists(path); }
    bool DirectoryExists(const std::string& path) const override { return FInner.DirectoryExists(path); }
    int64_t FileSize(const std::string& path) const override { return FInner.FileSize(path); }
    bool ForceDirectories(const std::string& path) override;
    bool RemoveDirectory(const std::string& path) override;
    bool MoveFile(const std::string& source, const std::string& target) override;
    // Counted as a move.
    bool MoveFileNotInUse(const std::string& source, const std::string& target) override;
    // Counted as a move; where every move is forced between file systems it fails with
    // EXDEV, as a rename between file systems does.
    bool RenameNoReplace(const std::string& source, const std::string& target) override;
    bool RenameIntoFolder(const std::string& source, const std::string& folderPath, const std::string& name,
                          const std::string& folderIdentity, bool replace) override;
    // Counted as a move; where every move is forced between file systems it fails with EXDEV
    // unless the two folders are one.
    bool RenameIntoFolderFrom(int sourceFolder, const std::string& sourceName, const std::string& folderPath,
                              const std::string& name, const std::string& folderIdentity, bool replace) override;
    // Counted as a move; never forced between file systems (two folders held open are
    // taken as they are).
    bool RenameBetween(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName) override;
    int HoldFile(const std::string& path, bool create) override {
        if (FHoldRefusal == 0) return FInner.HoldFile(path, create);
        FInner.SetLastError(FHoldRefusal);
        return -1;
    }
    bool DeleteFile(const std::string& path) override;
    bool CopyFile(const std::string& source, const std::string& target) override;
    // Counted as a copy.
    bool CopyTree(const std::string& source, const std::string& target) override;
    bool DeleteTree(const std::string& path) override;
    bool SyncDirectory(const std::string& path) override;
    int32_t GetAttributes(const std::string& path) const override { return FInner.GetAttributes(path); }
    bool SetAttributes(const std::string& path, uint32_t attributes) override;
    std::optional<TPermissions> GetPermissions(const std::string& path) const override {
        return FInner.GetPermissions(path);
    }
    // Counted as setting attributes.
    bool SetPermissions(const std::string& path, const TPermissions& permissions) override;
    uint32_t NewFileMode() const override { return FInner.NewFileMode(); }
    std::optional<TTimes> GetTimes(const std::string& path) const override { return FInner.GetTimes(path); }
    // Counted as setting a date.
    bool SetTimes(const std::string& path, const TTimes& times) override;
    uint32_t GetFileDate(const std::string& path) const override { return FInner.GetFileDate(path); }
    std::string FolderIdentity(const std::string& path) const override { return FInner.FolderIdentity(path); }
    std::string ResolveLinks(const std::string& path) const override { return FInner.ResolveLinks(path); }
    std::string FileIdentity(const std::string& path) const override { return FInner.FileIdentity(path); }
    std::string HandleIdentity(int handle) const override { return FInner.HandleIdentity(handle); }
    bool IsSymbolicLink(const std::string& path) const override { return FInner.IsSymbolicLink(path); }
    std::optional<TLook> Look(const std::string& path) const override { return FInner.Look(path); }
    std::optional<TLook> LookAt(int handle) const override { return FInner.LookAt(handle); }
    int OpenFolder(const std::string& path) override { return FInner.OpenFolder(path); }
    int CreateFileIn(int folder, const std::string& name, bool own = false) override {
        return Hit(Open) ? -1 : FInner.CreateFileIn(folder, name, own);
    }
    // Counted as making a folder.
    int MakeFolderIn(int folder, const std::string& name) override {
        return Hit(CreateDir) ? -1 : FInner.MakeFolderIn(folder, name);
    }
    int OpenFolderIn(int folder, const std::string& name) override { return FInner.OpenFolderIn(folder, name); }
    std::optional<TLook> LookIn(int folder, const std::string& name) const override {
        return FInner.LookIn(folder, name);
    }
    bool ReadOrCreateKeyFile(const std::string& path, size_t size, std::string& key) override {
        return FInner.ReadOrCreateKeyFile(path, size, key);
    }
    void SystemLog(const std::string& message) override { FInner.SystemLog(message); }
    bool ListDirectoryIn(int folder, std::vector<std::string>& names) const override {
        return FInner.ListDirectoryIn(folder, names);
    }
    bool ListDirectory(const std::string& path, std::vector<std::string>& names) const override {
        return FInner.ListDirectory(path, names);
    }
    // Names beneath a held folder: opens as opens, makings as makings, renames and moves as
    // moves, removals as deletions, modes as attributes and times as dates; looks and lists
    // are not counted. Where every move is forced between file systems, MoveBeneath takes
    // that way (over this platform) and RenameBeneath fails with EXDEV unless both names lie
    // in one folder.
    int OpenBeneath(int folder, const std::string& name, bool followLast) override {
        return Hit(Open) ? -1 : FInner.OpenBeneath(folder, name, followLast);
    }
    std::optional<TLook> LookBeneath(int folder, const std::string& name) const override {
        return FInner.LookBeneath(folder, name);
    }
    int CreateFileBeneath(int folder, const std::string& name) override {
        return Hit(Open) ? -1 : FInner.CreateFileBeneath(folder, name);
    }
    int MakeFolderBeneath(int folder, const std::string& name) override {
        return Hit(CreateDir) ? -1 : FInner.MakeFolderBeneath(folder, name);
    }
    bool RenameBeneath(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                       TRenameMode mode) override;
    bool MoveBeneath(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                     bool replace, bool notInUse) override;
    bool RemoveBeneath(int folder, const std::string& name) override {
        return !Hit(Delete) && FInner.RemoveBeneath(folder, name);
    }
    bool RemoveTreeBeneath(int folder, const std::string& name) override {
        return !Hit(RemoveTree) && FInner.RemoveTreeBeneath(folder, name);
    }
    bool SetAttributesBeneath(int folder, const std::string& name, uint32_t attributes) override {
        return !Hit(SetAttr) && FInner.SetAttributesBeneath(folder, name, attributes);
    }
    bool SetPermissionsBeneath(int folder, const std::string& name, const TPermissions& permissions) override {
        return !Hit(SetAttr) && FInner.SetPermissionsBeneath(folder, name, permissions);
    }
    bool SetTimesBeneath(int folder, const std::string& name, const TTimes& times) override {
        return !Hit(SetDate) && FInner.SetTimesBeneath(folder, name, times);
    }
    bool ListBeneath(int folder, const std::string& name, std::vector<std::string>& names) const override {
        return FInner.ListBeneath(folder, name, names);
    }

    bool RegKeyExists(const std::string& key) override { return FInner.RegKeyExists(key); }
    bool RegCreateKey(const std::string& key) override;
    std::optional<std::string> RegReadString(const std::string& key, const std::string& name) override {
        return FInner.RegReadString(key, name);
    }
    std::optional<int64_t> RegReadInteger(const std::string& key, const std::string& name) override {
        return FInner.RegReadInteger(key, name);
    }
    bool RegWriteString(const std::string& key, const std::string& name, const std::string& value) override;
    bool RegWriteInteger(const std::string& key, const std::string& name, int64_t value) override;
    bool RegValueExists(const std::string& key, const std::string& name) override {
        return FInner.RegValueExists(key, name);
    }
    bool RegDeleteValue(const std::string& key, const std::string& name) override;
    std::string RegistryFile() const override { return FInner.RegistryFile(); }

    int AcquireNamedLock(const std::string& name) override { return FInner.AcquireNamedLock(name); }
    void ReleaseNamedLock(int handle) override { FInner.ReleaseNamedLock(handle); }
    bool IsNamedLockHeld(const std::string& name) override { return FInner.IsNamedLockHeld(name); }

    std::string ProgramHome() override { return FInner.ProgramHome(); }
    std::string ProgramFile() override { return FInner.ProgramFile(); }
    std::string DocumentsFolder() override { return FInner.DocumentsFolder(); }
    std::string RuntimeFolder() override { return FInner.RuntimeFolder(); }
    bool NamesIgnoreCase() const override { return FInner.NamesIgnoreCase(); }
    uint32_t CurrentUser() const override { return FInner.CurrentUser(); }
    std::string UserName(uint32_t user) const override { return FInner.UserName(user); }
    bool GroupHasOtherMembers(uint32_t group, uint32_t user) const override {
        return FInner.GroupHasOtherMembers(group, user);
    }

    void* LoadLibrary(const std::string& name) override { return FInner.LoadLibrary(name); }
    void* GetProcAddress(void* library, const std::string& symbol) override {
        return FInner.GetProcAddress(library, symbol);
    }
    void FreeLibrary(void* library) override { FInner.FreeLibrary(library); }

private:
    // Counts one operation; true when it is to fail (the error is then set).
    bool Hit(TKind kind);

    struct TRule {
        int Nth = 0;
        int Error = 0;
        bool Sticky = false;
    };
    TPlatform& FInner;
    std::array<int, KindCount> FCounts{};
    std::array<TRule, KindCount> FRules{};
    TRule FAnyRule;
    bool FCrossDevice = false;
    int FHoldRefusal = 0;
    bool FDiskFull = false;
    // Per file (its identity): the end up to which room is reserved.
    std::map<std::string, int64_t> FReserved;
    // Whether a write of count bytes at the handle's position fits the disk.
    bool Fits(int handle, int64_t count);
    bool ForcedAcross(const std::string& source, const std::string& target) const;
};
