#pragma once

#include "core/TOperationHost.h"

#include <string>
#include <vector>

// The program's start-up and batch mode in this process, on the command line "orvndbm
// args...", with host taking the batch run's callbacks: the exit code. The command line in
// force before is back afterwards.
int RunInProcess(const std::vector<std::string>& args, TOperationHost& host);
