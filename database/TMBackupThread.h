#pragma once

#include "database/TMServiceThread.h"

// Backs up a database to a backup file through the backup service.
class TMBackupThread : public TMServiceThread {
public:
    TMBackupThread(const std::string& databaseName, const std::string& backupFile,
                   const std::string& userName, const std::string& password);

protected:
    void Execute() override;

private:
    std::string FDatabaseName;
    std::string FBackupFile;
};
