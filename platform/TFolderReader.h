#pragma once

#include <cstdint>
#include <string>

// Reads one folder entry by entry, with each entry's kind as the folder itself reports it,
// so a walk over many folders needs no call per entry to learn which names are folders.
// The folder's own identity comes from the open folder, not from its path, so a
// name replaced between listing and opening is never taken for the folder that was listed.
class TFolderReader {
public:
    enum class TKind { Folder, File, Link, Other };

    TFolderReader() = default;
    ~TFolderReader();
    TFolderReader(const TFolderReader&) = delete;
    TFolderReader& operator=(const TFolderReader&) = delete;

    // Opens the folder. With followLink false, a path whose last part is a symbolic link
    // fails to open, also when it leads to a folder. False (nothing open) when the path is
    // no folder or cannot be read.
    bool Open(const std::string& path, bool followLink);
    void Close();
    bool IsOpen() const { return FDir != nullptr; }
    // The open folder's identity, in TPlatform::FolderIdentity's form.
    const std::string& Identity() const { return FIdentity; }

    // The next entry, without "." and "..". False at the end of the folder, or when
    // reading fails (the entries read so far stay valid).
    bool Next(std::string& name, TKind& kind);

    // The mount table of this process as the system gives it; empty when it cannot be read.
    static std::string MountTable();
    // The mount point of the file system the path lies on: the path with every link
    // resolved, shortened while the parent is on the same device. Empty when the path
    // cannot be read.
    static std::string MountPointOf(const std::string& path);
    // The user's home folder.
    static std::string HomeFolder();
    // Whether the path leads (through links) to a regular file: no folder, FIFO or device.
    static bool IsRegularFile(const std::string& path);
    // Device of the folder at the path (following links), or -1 when it cannot be read.
    static int64_t DeviceOf(const std::string& path);

private:
    void* FDir = nullptr; // DIR*
    std::string FIdentity;
};
