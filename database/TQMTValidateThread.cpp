#include "database/TQMTValidateThread.h"

#include "archive/WrappedTable.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"

TQMTValidateThread::TQMTValidateThread(const std::string& fileName)
    : TMServiceThread(std::string(), std::string()), FFileName(fileName) {}

void TQMTValidateThread::Execute() {
    TMemTable& table = FDataModule->kbmt;
    try {
        table.Clear();
        if (!LoadWrappedTableFromFile(FFileName, table, true)) throw EOrvError(msg::InvalidFile);
        table.Clear();
        SetSuccess();
    } catch (const std::exception& e) {
        table.Clear();
        SetFailure(OrvFormat(msg::ErrorValidatingFile, FFileName, e.what()));
    }
}
