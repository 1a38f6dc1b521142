#include "scripts/TCollectedFile.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "platform/TPlatform.h"

#include <cerrno>
#include <utility>

TCollectedFile::TCollectedFile(std::shared_ptr<const THeldFolder> folder, std::string name,
                               std::string path, std::string linkIdentity)
    : FFolder(std::move(folder)), FName(std::move(name)), FPath(std::move(path)),
      FLinkIdentity(std::move(linkIdentity)) {}

int TCollectedFile::Open() const {
    TPlatform& p = Platform();
    int handle = -1;
    if (FLinkIdentity.empty()) {
        handle = p.OpenBeneath(FFolder->Handle(), FName, false);
    } else {
        // A link the scan followed may lead anywhere its rules allowed: what it leads to now
        // is opened to name it only, and kept only when it is the file judged then.
        // Through the handle of the folder it stands in, never that folder's path again.
        const std::string target =
            p.ResolveLinks("/proc/self/fd/" + std::to_string(FFolder->Handle()) + "/" + FName);
        const THeldFolder there(target.empty() ? std::string() : ExtractFileDir(target));
        if (there.IsOpen())
            handle = p.OpenBeneath(there.Handle(), ExtractFileName(target), false);
        else
            p.SetLastError(ENOENT);
    }
    int error = handle < 0 ? p.LastError() : 0;
    if (handle >= 0) {
        const auto look = p.LookAt(handle);
        if (!look)
            error = p.LastError();
        else if (look->Kind != TPlatform::TLook::File)
            error = look->Kind == TPlatform::TLook::Link ? ELOOP : ErrorNotRegularFile;
        else if (!FLinkIdentity.empty() && look->Identity != FLinkIdentity)
            error = ESTALE;
        if (error != 0) {
            p.CloseFile(handle);
            handle = -1;
        }
    }
    if (handle < 0)
        throw EOrvError(
            OrvFormat(msg::CollectedFileChanged, PrintableText(FPath), SystemErrorText(error)));
    return handle;
}

TCollectedHandle::~TCollectedHandle() {
    if (FHandle >= 0) Platform().CloseFile(FHandle);
}
