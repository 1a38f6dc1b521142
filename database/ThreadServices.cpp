/*
 * Turns each database and table-file operation into a blocking call. An entry function builds its
 * worker as a local object and passes it to RunServiceThread, which starts it, serves the user
 * interface until it stops running, and turns a nonzero error code into an exception. The worker
 * belongs to the entry function, so it stays alive until that loop returns or throws.
 */
#include "database/ThreadServices.h"

#include "core/EOrvError.h"
#include "core/TCrashHandler.h"
#include "core/TInstallPaths.h"
#include "core/TUserInterface.h"
#include "database/TMBackupThread.h"
#include "database/TMRestoreThread.h"
#include "database/TMRunProcedure.h"
#include "database/TMValidateThread.h"
#include "database/TQMTValidateThread.h"

#include <chrono>
#include <thread>

void RunServiceThread(TMServiceThread& Worker) {
    // Held before the worker starts, so that it and the engine's threads inherit the block.
    TStopSignalsHeld held;
    Worker.Resume();
    while (Worker.Running()) {
        held.Wait();
        EnsureStopHandlers();
        UI().ProcessEvents();
    }
    // Read only once Running() has turned false; the worker's error code decides between a normal
    // return and the exception.
    if (Worker.Error() != 0) throw EOrvError(Worker.ErrorMessage());
}

void BackupDatabase(const std::string& DatabaseName, const std::string& BackupFile,
                    const std::string& UserName, const std::string& Password) {
    TMBackupThread worker(DatabaseName, BackupFile, UserName, Password);
    RunServiceThread(worker);
}

void RestoreDatabase(const std::string& BackupFile, const std::string& DatabaseName,
                     int32_t PageSize, bool UseAllSpace, const std::string& UserName,
                     const std::string& Password) {
    // The backup file comes first here, the database first in BackupDatabase; both are strings, so
    // a swapped pair still compiles.
    TMRestoreThread worker(BackupFile, DatabaseName, PageSize, UseAllSpace, UserName, Password);
    RunServiceThread(worker);
}

std::string RestorePasswordOf(const std::string& StoredPassword) {
    return StoredPassword.empty() ? ReadDefaultDbPassword() : StoredPassword;
}

void ValidateDatabase(const std::string& DatabaseName, const std::string& UserName,
                      const std::string& Password) {
    TMValidateThread worker(DatabaseName, UserName, Password);
    RunServiceThread(worker);
}

void ValidateMemTableFile(const std::string& FileName) {
    TQMTValidateThread worker(FileName);
    RunServiceThread(worker);
}

void RunDatabaseProcedure(const std::string& DatabaseName, const std::string& ProcName,
                          const std::string& UserName, const std::string& Password) {
    TMRunProcedure worker(DatabaseName, ProcName, UserName, Password);
    RunServiceThread(worker);
}
