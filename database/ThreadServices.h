#pragma once

#include <cstdint>
#include <string>

class TMServiceThread;

// The blocking database and table-file operations. Each runs its worker on a thread of
// its own, keeps the user interface alive while it waits, and raises EOrvError with the
// worker's finished message when the operation failed. Credentials are handed to the
// database only; they never reach a log line or a message.

void BackupDatabase(const std::string& DatabaseName, const std::string& BackupFile,
                    const std::string& UserName, const std::string& Password);
void RestoreDatabase(const std::string& BackupFile, const std::string& DatabaseName,
                     int32_t PageSize, bool UseAllSpace, const std::string& UserName,
                     const std::string& Password);
void ValidateDatabase(const std::string& DatabaseName, const std::string& UserName,
                      const std::string& Password);
void ValidateMemTableFile(const std::string& FileName);

// The password that the restore and validation of an archived database attach with, from
// the password text of its record. Archives are written with an empty text (the texts are
// only scrambled, so they must hold no secret); for those it is the installation's database
// password ("defaultdbpassword" of section "main" of orvndbm.ini, see
// ReadDefaultDbPassword), which a server checks and the embedded engine ignores. A text
// that is not empty comes from an archive of an earlier version and is used as it is.
std::string RestorePasswordOf(const std::string& StoredPassword);

void RunDatabaseProcedure(const std::string& DatabaseName, const std::string& ProcName,
                          const std::string& UserName, const std::string& Password);

// Starts the worker and waits for it, sleeping 1 ms between rounds of UI().ProcessEvents();
// raises the worker's error text when it failed. There is no time-out.
void RunServiceThread(TMServiceThread& Worker);
