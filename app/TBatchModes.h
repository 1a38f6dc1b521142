#pragma once

#include "core/TOperationHost.h"

#include <string>

class TBackupFileList;

// One unattended run: the mode word, the core path, the resolved target and the host
// that lends its callbacks.
struct TBatchContext {
    std::string Mode; // lower case: "b", "ba", "v", "r" or "c"
    std::string CorePath;
    std::string Target; // parameter 2 resolved against the program home
    TOperationHost* Host = nullptr;
    // The backup list of the run (not owned); null when none was loaded.
    TBackupFileList* FileList = nullptr;
};

// True for the five mode words (any letter case).
bool IsBatchMode(const std::string& modeWord);

// Runs a batch mode after the start-up; errors it does not handle itself leave it.
void RunBatchMode(const std::string& modeWord, const std::string& corePath, TOperationHost& host,
                  TBackupFileList* fileList = nullptr);

// A number switch as the modes read it: -1 when absent or not a decimal integer.
int NumberSwitch(const std::string& name);

// The mode bodies, after the common beginning.
void RunModeBackup(TBatchContext& ctx);          // "b"
void RunModeBackupOnRequest(TBatchContext& ctx); // "ba"
void RunModeVerify(TBatchContext& ctx);          // "v"
void RunModeRestore(TBatchContext& ctx);         // "r"
void RunModeConvert(TBatchContext& ctx);         // "c"
