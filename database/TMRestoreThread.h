#pragma once

#include "database/TMServiceThread.h"

#include <cstdint>

// Restores a backup file to a database file through the restore service, replacing an
// existing database or creating a new one.
class TMRestoreThread : public TMServiceThread {
public:
    TMRestoreThread(const std::string& backupFile, const std::string& databaseName,
                    int32_t pageSize, bool useAllSpace, const std::string& userName,
                    const std::string& password);

protected:
    void Execute() override;

private:
    std::string FBackupFile;
    std::string FDatabaseName;
    int32_t FPageSize;
    bool FUseAllSpace;
};
