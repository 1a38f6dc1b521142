#pragma once

#include "archive/TMemTable.h"
#include "database/TFbService.h"

#include <cstdint>
#include <functional>
#include <string>

// What one database worker drives: the backup, restore and validation services, the
// connection for stored procedures and the memory table for table files. Every worker
// owns a private instance, so nothing here is shared between threads. It is created on
// the main thread (which prepares the embedded engine's environment) and used on the
// worker's thread.
//
// Without a server ("dbserver" of section "main" in orvndbm.ini empty or missing) every
// call goes to the embedded engine in this process and names are local paths. With a
// server, the services run there ("<server>:service_mgr") and the connection opens
// "<server>:<path>"; paths are then the server's.
class TdbmDataModule {
public:
    TdbmDataModule();

    // Restore: replace an existing database, create a new one; UseAllSpace is per call.
    static constexpr uint32_t RestoreOptions = 0x1000 /* replace */ | 0x2000 /* create */;
    static constexpr uint32_t RestoreUseAllSpace = 0x4000;
    // Validation: read-only check (no repairs), page and record validation, full depth.
    static constexpr uint32_t ValidateOptions =
        0x10 /* check */ | 0x01 /* validate */ | 0x80 /* full */;

    const std::string& Server() const { return FServer; }

    // Each call blocks until the server has finished and raises EOrvError with the
    // server's text when the operation failed.
    void Backup(const std::string& databaseName, const std::string& backupFile,
                const std::string& userName, const std::string& password);
    // pageSize 0 (or less) keeps the page size stored in the backup.
    void Restore(const std::string& backupFile, const std::string& databaseName, int32_t pageSize,
                 bool useAllSpace, const std::string& userName, const std::string& password);
    // The backup streamed to onData instead of a file (see TFbService::RunToSink).
    void BackupToStream(const std::string& databaseName, const TFbService::TDataSink& onData,
                        const std::string& userName, const std::string& password);
    // A restore of the backup that onRead gives (see TFbService::RunFromSource).
    void RestoreFromStream(const TFbService::TDataSource& onRead, const std::string& databaseName,
                           int32_t pageSize, bool useAllSpace, const std::string& userName,
                           const std::string& password);
    // Whether backups are streamed: the server can ("Firebird" 3.0 or later) and
    // "dbstream" of section "main" in orvndbm.ini is not "0" (which keeps every backup
    // going through a file).
    bool ServerStreams(const std::string& userName, const std::string& password) const;
    // Whether "dbstream=0" turned streaming off (ServerStreams is then false whatever the server).
    bool StreamingTurnedOff() const { return !FStreams; }
    // Fails also when the engine reports its findings only as output lines.
    void Validate(const std::string& databaseName, const std::string& userName,
                  const std::string& password);
    // Runs the stored procedure in a transaction of its own and commits it.
    void ExecuteProcedure(const std::string& databaseName, const std::string& procName,
                          const std::string& userName, const std::string& password);

    // The statement that runs a stored procedure. A plain identifier is used as written
    // (the server folds it to upper case, as for a name typed in SQL); anything else is
    // quoted as a delimited identifier with inner double quotes doubled, so a name can
    // never change what the statement does.
    static std::string ProcedureStatement(const std::string& procName);

    // The memory table that table files are loaded into; one Boolean field "f".
    TMemTable kbmt;

private:
    std::string ConnectionName(const std::string& databaseName) const;
    // Asks the engine to close the database now if nobody is attached, instead of keeping
    // it open for the time its LINGER setting asks for (the engine's services leave it
    // open that way). Failures are ignored: the database may be damaged, missing, or not
    // the user's to change.
    void EndLinger(const std::string& databaseName, const std::string& userName,
                   const std::string& password) const;
    // Raises the engine's error when it could not be prepared; else runs run on a service
    // of the server, then ends the database's linger (see EndLinger), also when run failed.
    void RunEndingLinger(const std::string& databaseName, const std::string& userName,
                         const std::string& password, const std::function<void(TFbService&)>& run) const;
    // A restore of backupFile into databaseName; pageSize 0 (or less) keeps the backup's.
    static TFbService::TRequest RestoreRequest(const std::string& backupFile, const std::string& databaseName,
                                               int32_t pageSize, bool useAllSpace);

    std::string FServer;
    bool FStreams = true;
    std::string FEngineError;
};
