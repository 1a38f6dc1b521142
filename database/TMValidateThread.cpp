/*
 * Runs one database validation on the base's thread and records its outcome in the error fields.
 */
#include "database/TMValidateThread.h"

#include "core/Messages.h"
#include "core/OrvFormat.h"

TMValidateThread::TMValidateThread(const std::string& databaseName, const std::string& userName,
                                   const std::string& password)
    : TMServiceThread(userName, password), FDatabaseName(databaseName) {}

void TMValidateThread::Execute() {
    try {
        FDataModule->Validate(FDatabaseName, FUserName, FPassword);
        // Reached only for a database without findings, since Validate raises those too.
        SetSuccess();
    } catch (const std::exception& e) {
        SetFailure(OrvFormat(msg::ErrorValidatingDatabase, FDatabaseName, e.what()));
    }
}
