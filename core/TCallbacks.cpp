/*
 * Runs an optional callback and turns its request to stop into an EAbort exception; an empty
 * callback counts as leave to go on.
 */
#include "core/TCallbacks.h"

#include "core/EOrvError.h"

void ReportStatus(const TStatusEvent& onStatus, const std::string& text, bool advance, bool error) {
    if (!onStatus) return;
    bool abort = false;
    onStatus(advance, abort, text, error);
    if (abort) throw EAbort();
}

void ReportPackProgress(const TPackProgressEvent& onProgress, int64_t done, int64_t total) {
    if (!onProgress) return;
    bool abort = false;
    onProgress(done, total, abort);
    if (abort) throw EAbort();
}
