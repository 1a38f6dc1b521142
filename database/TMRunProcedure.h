#pragma once

#include "database/TMServiceThread.h"

// Runs a stored procedure of a database in a transaction of its own and commits it.
class TMRunProcedure : public TMServiceThread {
public:
    TMRunProcedure(const std::string& databaseName, const std::string& procName,
                   const std::string& userName, const std::string& password);

protected:
    void Execute() override;

private:
    std::string FDatabaseName;
    std::string FProcName;
};
