// Mode bodies that this build does not carry yet. Each fails with a clear message, so an
// installer or scheduler sees exit code 255 and never a silent success.
#include "control/TBatchModes.h"

#include "control/EOrvError.h"
#include "control/OrvFormat.h"

namespace {
[[noreturn]] void Unavailable(const TBatchContext& ctx) {
    throw EOrvError(OrvFormat("The \"%s\" mode is not available in this build of orvndbm", ctx.Mode));
}
} // namespace

void RunModeBackupOnRequest(TBatchContext& ctx) { Unavailable(ctx); }
