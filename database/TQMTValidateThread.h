#pragma once

#include "database/TMServiceThread.h"

// Checks a memory-table file (wrapper, checksum and table data) as a load would, without
// holding its records.
class TQMTValidateThread : public TMServiceThread {
public:
    explicit TQMTValidateThread(const std::string& fileName);

protected:
    void Execute() override;

private:
    std::string FFileName;
};
