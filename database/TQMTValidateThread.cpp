/*
 * Checks one table file on the base's thread; the credentials stay empty because no database is
 * opened.
 */
#include "database/TQMTValidateThread.h"

#include "archive/WrappedTable.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"

TQMTValidateThread::TQMTValidateThread(const std::string& fileName)
    : TMServiceThread(std::string(), std::string()), FFileName(fileName) {}

void TQMTValidateThread::Execute() {
    try {
        // Raised so that a false result gets the same message as an exception.
        if (!CheckWrappedTableFile(FFileName)) throw EOrvError(msg::InvalidFile);
        SetSuccess();
    } catch (const std::exception& e) {
        SetFailure(OrvFormat(msg::ErrorValidatingFile, FFileName, e.what()));
    }
}
