#include "core/TInstallState.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "platform/TPlatform.h"

#include <ctime>

namespace {

// An unreadable store would look like a missing key, so the readability check goes first and its
// message wins.
[[noreturn]] void KeyNotFound() {
    CheckSettingsStoreReadable();
    throw EOrvError(msg::RegistryKeyNotFound);
}

// Gives def when the store returns no value; what it does return is narrowed to 32 bits.
int32_t ReadInt(const char* name, int32_t def) {
    auto v = Platform().RegReadInteger(CoreKey, name);
    return v ? int32_t(*v) : def;
}

// For writes whose caller names the settings store itself (the restore does).
void Check(bool ok) {
    if (!ok) throw EOrvError(SystemErrorText(Platform().LastError()));
}

void CheckWrite(bool ok) {
    if (!ok)
        throw EOrvError(OrvFormat(msg::ErrorWritingSettings, Platform().RegistryFile(),
                                  SystemErrorText(Platform().LastError())));
}

} // namespace

void ReadConfigInfo(TConfigInfoRecord& info) {
    info = TConfigInfoRecord{};
    info.CorePath = GetCorePath();
    TPlatform& p = Platform();
    if (!p.RegKeyExists(CoreKey)) KeyNotFound();
    info.DbRevision = ReadInt("dbrevision", 0);
    info.Revision = ReadInt("revision", 0);
    // Falls back on the revision read just above, so that read must come first: revision 7 without
    // "min_revision" gives 7.
    info.MinRevision = ReadInt("min_revision", info.Revision);
    info.RevisionName = p.RegReadString(CoreKey, "revision_name").value_or("");
    info.NextUpdateCheck = p.RegReadString(CoreKey, "nextupdatecheck").value_or("");
}

void WriteRevisionInfo(const TRestoreReeRecord& info, bool force) {
    TPlatform& p = Platform();
    if (!p.RegKeyExists(CoreKey)) KeyNotFound();
    // A missing "dbrevision" counts as 0, so an installation without one is written even when
    // force is false.
    if (!force && ReadInt("dbrevision", 0) != 0) return;
    WriteLog(OrvFormat("setting registry revision to %d (%s)", info.DbRevision, info.RevisionName));
    Check(p.RegWriteInteger(CoreKey, "dbrevision", info.DbRevision));
    Check(p.RegWriteString(CoreKey, "revision_name", info.RevisionName));
    Check(p.RegWriteString(CoreKey, "nextupdatecheck", ""));
}

void ResetLoaderMode() {
    TPlatform& p = Platform();
    if (p.RegKeyExists(CoreKey)) CheckWrite(p.RegWriteInteger(CoreKey, "DBLoaderMode", 0));
    if (p.RegKeyExists(EmergencyKey) && p.RegValueExists(EmergencyKey, "Dirty"))
        CheckWrite(p.RegDeleteValue(EmergencyKey, "Dirty"));
}

// Unlike ResetLoaderMode, ignores a failed delete, so callers get no word that the mark is still
// there.
void ClearDirtyFlag() {
    TPlatform& p = Platform();
    if (!p.RegKeyExists(CoreKey) || !p.RegKeyExists(EmergencyKey)) return;
    if (p.RegValueExists(EmergencyKey, "Dirty")) p.RegDeleteValue(EmergencyKey, "Dirty");
}

void CheckLastOperationKey() {
    if (!Platform().RegKeyExists(CoreKey)) KeyNotFound();
}

void WriteLastOperation() {
    TPlatform& p = Platform();
    if (!p.RegKeyExists(CoreKey)) KeyNotFound();
    if (!p.RegKeyExists(AutobackupKey)) CheckWrite(p.RegCreateKey(AutobackupKey));
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    // tm_year counts from 1900 and tm_mon from 0: 5 March 2024 gives 20240000 + 300 + 5 =
    // 20240305, in local time.
    long value = long(lt.tm_year + 1900) * 10000 + long(lt.tm_mon + 1) * 100 + lt.tm_mday;
    CheckWrite(p.RegWriteString(AutobackupKey, "LastOperation", std::to_string(value)));
}
