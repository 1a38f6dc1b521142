/*
 * Carries the engine's requests for files, settings, locks, places, users and libraries to Linux.
 * The class declares no data members, so what links one call to the next is the integer handle
 * handed back to the caller, plus the error code. A folder handle from OpenFolder feeds the In,
 * Beneath and RenameBetween calls, which work from that folder even after its path leads
 * elsewhere, while the path-based calls walk the path anew. A failing call reports false, -1 or an
 * empty value, and the reason is then read from LastError.
 */
#pragma once

#include "platform/TPlatform.h"

// The Linux implementation. Settings store: the INI file named by ORVANE_REGISTRY, else
// $XDG_CONFIG_HOME/Orvane/registry.ini. Program home: ORVNDBM_HOME, else the program's
// folder when writable, else $XDG_DATA_HOME/Orvane. Named locks: flock on
// <runtime folder>/<name>.lock.
class TLinuxPlatform : public TPlatform {
public:
    // Read this straight after the failure: a later call, even one made for cleanup, can replace
    // the code. SetLastError lets a caller put a saved code back.
    int LastError() const override;
    void SetLastError(int code) override;
    std::string ErrorText(int code) const override;

    // Compare mode with the four create values before testing its bits: fmCreate is 0xFFFF, so it
    // also appears to contain fmAppend (0x0100) and fmPrivate (0x0200). The open modes do combine:
    // fmOpenReadWrite with fmShareDenyWrite is 0x0022.
    int OpenFile(const std::string& path, uint16_t mode) override;
    int ReopenFile(int handle, uint16_t mode) override;
    int64_t ReadFile(int handle, void* buffer, int64_t count) override;
    int64_t WriteFile(int handle, const void* buffer, int64_t count) override;
    int64_t SeekFile(int handle, int64_t offset, int origin) override;
    bool TruncateFile(int handle, int64_t size) override;
    // To make a new file survive a crash under its final name, sync its content here, rename it,
    // then call SyncDirectory on the folder; syncing the file alone does not secure its name.
    bool SyncFile(int handle) override;
    // A 4096-byte file reserved up to 1048576 still reports 4096 bytes. Because true can also mean
    // that nothing was reserved, later writes still need their results checked.
    bool ReserveFileSpace(int handle, int64_t end) override;
    // DOS date-times count in steps of two seconds, so an odd second is lost; SetTimes keeps
    // nanoseconds.
    bool SetFileDateHandle(int handle, uint32_t dosDateTime) override;
    void CloseFile(int handle) override;

    bool FileExists(const std::string& path) const override;
    bool DirectoryExists(const std::string& path) const override;
    int64_t FileSize(const std::string& path) const override;
    bool ForceDirectories(const std::string& path) override;
    bool RemoveDirectory(const std::string& path) override;
    bool MoveFile(const std::string& source, const std::string& target) override;
    bool MoveFileNotInUse(const std::string& source, const std::string& target) override;
    bool RenameNoReplace(const std::string& source, const std::string& target) override;
    bool RenameIntoFolder(const std::string& source, const std::string& folderPath, const std::string& name,
                          const std::string& folderIdentity, bool replace) override;
    bool RenameIntoFolderFrom(int sourceFolder, const std::string& sourceName, const std::string& folderPath,
                              const std::string& name, const std::string& folderIdentity, bool replace) override;
    bool RenameBetween(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName) override;
    // The hold lasts as long as the handle, so the caller keeps it open for the whole time the
    // file must stay claimed.
    int HoldFile(const std::string& path, bool create) override;
    bool DeleteFile(const std::string& path) override;
    bool CopyFile(const std::string& source, const std::string& target) override;
    bool CopyTree(const std::string& source, const std::string& target) override;
    bool DeleteTree(const std::string& path) override;
    bool SyncDirectory(const std::string& path) override;
    // Check for -1 before masking: -1 has every bit set, so a missing file would otherwise look
    // read-only, hidden and a directory.
    int32_t GetAttributes(const std::string& path) const override;
    bool SetAttributes(const std::string& path, uint32_t attributes) override;
    std::optional<TPermissions> GetPermissions(const std::string& path) const override;
    bool SetPermissions(const std::string& path, const TPermissions& permissions) override;
    // With a umask of 027, 0666 becomes 0640.
    uint32_t NewFileMode() const override;
    std::optional<TTimes> GetTimes(const std::string& path) const override;
    bool SetTimes(const std::string& path, const TTimes& times) override;
    uint32_t GetFileDate(const std::string& path) const override;
    // Follows links, unlike FileIdentity, which for a link describes the link itself.
    // RenameIntoFolder expects this form.
    std::string FolderIdentity(const std::string& path) const override;
    std::string ResolveLinks(const std::string& path) const override;
    std::string FileIdentity(const std::string& path) const override;
    std::string HandleIdentity(int handle) const override;
    std::optional<TLook> LookAt(int handle) const override;
    bool IsSymbolicLink(const std::string& path) const override;
    std::optional<TLook> Look(const std::string& path) const override;
    int OpenFolder(const std::string& path) override;
    std::optional<TLook> LookIn(int folder, const std::string& name) const override;
    // The default for own repeats the base class's, since C++ picks a default argument by the
    // static type of the call; differing values would make the same call behave differently
    // through TPlatform.
    int CreateFileIn(int folder, const std::string& name, bool own = false) override;
    int MakeFolderIn(int folder, const std::string& name) override;
    int OpenFolderIn(int folder, const std::string& name) override;
    bool ReadOrCreateKeyFile(const std::string& path, size_t size, std::string& key) override;
    void SystemLog(const std::string& message) override;
    bool ListDirectory(const std::string& path, std::vector<std::string>& names) const override;
    bool ListDirectoryIn(int folder, std::vector<std::string>& names) const override;
    int OpenBeneath(int folder, const std::string& name, bool followLast) override;
    std::optional<TLook> LookBeneath(int folder, const std::string& name) const override;
    int CreateFileBeneath(int folder, const std::string& name) override;
    int MakeFolderBeneath(int folder, const std::string& name) override;
    // Stops with EXDEV between file systems, where MoveBeneath goes on to copy.
    bool RenameBeneath(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                       TRenameMode mode) override;
    bool MoveBeneath(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                     bool replace, bool notInUse) override;
    bool RemoveBeneath(int folder, const std::string& name) override;
    bool RemoveTreeBeneath(int folder, const std::string& name) override;
    bool SetAttributesBeneath(int folder, const std::string& name, uint32_t attributes) override;
    bool SetPermissionsBeneath(int folder, const std::string& name, const TPermissions& permissions) override;
    bool SetTimesBeneath(int folder, const std::string& name, const TTimes& times) override;
    bool ListBeneath(int folder, const std::string& name, std::vector<std::string>& names) const override;

    bool RegKeyExists(const std::string& key) override;
    // Needed before the first write to a new key, because the write calls do not create it.
    bool RegCreateKey(const std::string& key) override;
    std::optional<std::string> RegReadString(const std::string& key, const std::string& name) override;
    // An empty optional keeps a missing value apart from a stored 0.
    std::optional<int64_t> RegReadInteger(const std::string& key, const std::string& name) override;
    bool RegWriteString(const std::string& key, const std::string& name, const std::string& value) override;
    bool RegWriteInteger(const std::string& key, const std::string& name, int64_t value) override;
    bool RegValueExists(const std::string& key, const std::string& name) override;
    bool RegDeleteValue(const std::string& key, const std::string& name) override;

    // Zero is a valid handle, so test for a negative result, and give the handle back through
    // ReleaseNamedLock.
    int AcquireNamedLock(const std::string& name) override;
    void ReleaseNamedLock(int handle) override;
    bool IsNamedLockHeld(const std::string& name) override;

    std::string ProgramHome() override;
    std::string ProgramFile() override;
    std::string DocumentsFolder() override;
    std::string RuntimeFolder() override;
    // "Data.db" and "data.db" are two different files here, so names must be compared exactly.
    bool NamesIgnoreCase() const override { return false; }
    uint32_t CurrentUser() const override;
    std::string UserName(uint32_t user) const override;
    bool GroupHasOtherMembers(uint32_t group, uint32_t user) const override;

    void* LoadLibrary(const std::string& name) override;
    // The address is usable only while the library stays loaded, so FreeLibrary comes after the
    // last call through it.
    void* GetProcAddress(void* library, const std::string& symbol) override;
    void FreeLibrary(void* library) override;

    // The settings-store file in force.
    std::string RegistryFile() const override;

private:
    // For the name "core" and the runtime folder /run/user/1000 this is /run/user/1000/core.lock.
    std::string LockPath(const std::string& name);
    // MoveFile once the source was seen to be there.
    bool MoveLookedAt(const std::string& source, const std::string& target);
};

// For tests: names beneath a held folder are resolved by the walk of one part at a time, as
// where the kernel has no openat2 (on), or by the kernel again (off).
void ForceBeneathWalk(bool on);
