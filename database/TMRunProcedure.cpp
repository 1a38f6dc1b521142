/*
 * Runs one stored procedure on the base's thread: Execute hands the names to the private data
 * module and turns a return or an exception into the error fields.
 */
#include "database/TMRunProcedure.h"

#include "core/Messages.h"
#include "core/OrvFormat.h"

TMRunProcedure::TMRunProcedure(const std::string& databaseName, const std::string& procName,
                               const std::string& userName, const std::string& password)
    : TMServiceThread(userName, password), FDatabaseName(databaseName), FProcName(procName) {}

void TMRunProcedure::Execute() {
    try {
        FDataModule->ExecuteProcedure(FDatabaseName, FProcName, FUserName, FPassword);
        SetSuccess();
    } catch (const std::exception& e) {
        SetFailure(OrvFormat(msg::ErrorRunningProcedure, FProcName, FDatabaseName, e.what()));
    }
}
