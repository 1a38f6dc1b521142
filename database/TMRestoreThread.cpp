/*
 * Runs one restore from a file on the base's thread and records the outcome in the error fields
 * for the waiting thread.
 */
#include "database/TMRestoreThread.h"

#include "core/Messages.h"
#include "core/OrvFormat.h"

TMRestoreThread::TMRestoreThread(const std::string& backupFile, const std::string& databaseName,
                                 int32_t pageSize, bool useAllSpace, const std::string& userName,
                                 const std::string& password)
    : TMServiceThread(userName, password), FBackupFile(backupFile), FDatabaseName(databaseName),
      FPageSize(pageSize), FUseAllSpace(useAllSpace) {}

void TMRestoreThread::Execute() {
    try {
        FDataModule->Restore(FBackupFile, FDatabaseName, FPageSize, FUseAllSpace, FUserName,
                             FPassword);
        SetSuccess();
    } catch (const std::exception& e) {
        // The message names the database first and the backup file second, the reverse of the
        // order Restore takes them in.
        SetFailure(OrvFormat(msg::ErrorRestoringDatabase, FDatabaseName, FBackupFile, e.what()));
    }
}
