#pragma once

#include "database/TMServiceThread.h"

// Validates a database through the validation service (read-only, full check).
class TMValidateThread : public TMServiceThread {
public:
    TMValidateThread(const std::string& databaseName, const std::string& userName,
                     const std::string& password);

protected:
    void Execute() override;

private:
    std::string FDatabaseName;
};
