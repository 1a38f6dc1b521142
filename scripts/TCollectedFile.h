#pragma once

#include "platform/THeldFolder.h"

#include <memory>
#include <string>

// A file the scan found, reached again beneath the folder it was listed in (held open since
// the listing), never by its path: the path names it in messages and stored names only.
class TCollectedFile {
public:
    // linkIdentity: empty for a regular file at the name; for a link the scan judged and
    // followed, the identity (FileIdentity's form) of the file it led to then.
    TCollectedFile(std::shared_ptr<const THeldFolder> folder, std::string name, std::string path,
                   std::string linkIdentity);

    const std::string& Path() const { return FPath; }
    const THeldFolder& Folder() const { return *FFolder; }
    const std::string& Name() const { return FName; }

    // Opens the file as the scan found it, to name it only (TPlatform::OpenBeneath): the
    // regular file at the name (a link there now is never followed), or for a link the file
    // it led to at the scan and no other. The caller closes the handle (CloseFile). Raises
    // "Error reading %s. %s" naming the file when it is gone, or something else stands there:
    // a backup never goes on without a file its script names.
    int Open() const;

private:
    std::shared_ptr<const THeldFolder> FFolder;
    std::string FName;
    std::string FPath;
    std::string FLinkIdentity;
};

// Closes a handle of TCollectedFile::Open when the scope ends.
class TCollectedHandle {
public:
    explicit TCollectedHandle(const TCollectedFile& file) : FHandle(file.Open()) {}
    ~TCollectedHandle();
    TCollectedHandle(const TCollectedHandle&) = delete;
    TCollectedHandle& operator=(const TCollectedHandle&) = delete;
    int Handle() const { return FHandle; }

private:
    int FHandle;
};
