/*
 * Runs one backup to a file on the base's thread: Execute calls the private data module and turns
 * the outcome, a return or an exception, into the error fields for the waiting thread.
 */
#include "database/TMBackupThread.h"

#include "core/Messages.h"
#include "core/OrvFormat.h"

TMBackupThread::TMBackupThread(const std::string& databaseName, const std::string& backupFile,
                               const std::string& userName, const std::string& password)
    : TMServiceThread(userName, password), FDatabaseName(databaseName), FBackupFile(backupFile) {}

void TMBackupThread::Execute() {
    try {
        FDataModule->Backup(FDatabaseName, FBackupFile, FUserName, FPassword);
        SetSuccess();
    } catch (const std::exception& e) {
        SetFailure(OrvFormat(msg::ErrorBackingUpDatabase, FDatabaseName, FBackupFile, e.what()));
    }
}
