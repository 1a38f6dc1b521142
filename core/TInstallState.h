#pragma once

#include <cstdint>
#include <string>

// The installation's revision information and state marks in the settings store.

inline constexpr const char* CoreKey = "Software\\Orvane\\Core";
inline constexpr const char* EmergencyKey = "Software\\Orvane\\Core\\Emergency";
inline constexpr const char* AutobackupKey = "Software\\Orvane\\Core\\Autobackup";

struct TConfigInfoRecord {
    std::string CorePath;
    int32_t DbRevision = 0;
    int32_t Revision = 0;
    int32_t MinRevision = 0;
    std::string Reserved1;
    std::string Reserved2;
    std::string RevisionName;
    std::string NextUpdateCheck;
};

// Revision information of a restored backup; DbRevision and RevisionName are written.
struct TRestoreReeRecord {
    int32_t DbRevision = 0;
    std::string RevisionName;
    std::string NextUpdateCheck;
    int32_t Revision = 0;
};

// Fails with "Required Orvane registry key not found" when the "Core" key is missing
// (with CheckSettingsStoreReadable's message when the store cannot be read at all).
void ReadConfigInfo(TConfigInfoRecord& info);
// With force false, writes nothing when the installed "dbrevision" is not 0.
void WriteRevisionInfo(const TRestoreReeRecord& info, bool force);
void ResetLoaderMode();
void ClearDirtyFlag();
// Records today (yyyymmdd) as "LastOperation" of the "Autobackup" key.
void WriteLastOperation();
// Raises "Required Orvane registry key not found" where WriteLastOperation would, writing
// nothing: an automatic run checks it first and writes the date once it has succeeded.
void CheckLastOperationKey();
