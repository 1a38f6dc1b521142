#pragma once

#include "database/TMServiceThread.h"

// Checks a memory-table file by loading it (wrapper, checksum and table data) into the
// data module's table.
class TQMTValidateThread : public TMServiceThread {
public:
    explicit TQMTValidateThread(const std::string& fileName);

protected:
    void Execute() override;

private:
    std::string FFileName;
};
