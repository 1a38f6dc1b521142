/*
 * Carries out database operations as requests to the Firebird service manager or, for a stored
 * procedure, as a statement on a connection. The constructor fetches the engine's state, the
 * server name and the streaming setting once, and later calls rely on them. Backup, restore and
 * validation each build a request and run it through RunEndingLinger, which also ends the
 * database's linger. Their failures leave as exceptions, whereas ServerStreams turns its own into
 * false.
 */
#include "database/TdbmDataModule.h"

#include "core/EOrvError.h"
#include "core/TInstallPaths.h"
#include "database/TEmbeddedEngine.h"
#include "database/TFbConnection.h"
#include "database/TFbService.h"
#include "platform/TIniFile.h"

#include <ibase.h>

#include <exception>
#include <functional>

// These constants go into the requests as they are, so they must equal the flags of ibase.h; a
// difference stops the build.
static_assert(TdbmDataModule::RestoreOptions == (isc_spb_res_replace | isc_spb_res_create));
static_assert(TdbmDataModule::RestoreUseAllSpace == isc_spb_res_use_all_space);
static_assert(TdbmDataModule::ValidateOptions ==
              (isc_spb_rpr_check_db | isc_spb_rpr_validate_db | isc_spb_rpr_full));

TdbmDataModule::TdbmDataModule() : kbmt({TFieldDef{"f", TFieldType::Boolean, 0}}) {
    // An engine that cannot be prepared does not stop construction: the text is kept, and the
    // operations raise it when they are called.
    FEngineError = TEmbeddedEngine::Prepare();
    FServer = ReadDbServer();
    TIniFile settings;
    settings.LoadFromFile(SettingsFilePath());
    // Only "0" turns streaming off; an absent key reads as "1", and other text such as "no" leaves
    // it on.
    FStreams = Trim(settings.ReadString("main", "dbstream", "1")) != "0";
}

void TdbmDataModule::EndLinger(const std::string& databaseName, const std::string& userName,
                               const std::string& password) const {
    // Failures are dropped because this is only the follow-up to an operation: it must neither
    // turn a success into an error nor replace the exception that RunEndingLinger is about to pass
    // on.
    try {
        TFbService::TRequest request(isc_action_svc_properties);
        request.Text(isc_spb_dbname, databaseName).Number(isc_spb_options, isc_spb_prp_nolinger);
        TFbService(FServer, userName, password).Run(request);
    } catch (const std::exception&) {
    }
}

void TdbmDataModule::RunEndingLinger(const std::string& databaseName, const std::string& userName,
                                     const std::string& password,
                                     const std::function<void(TFbService&)>& run) const {
    if (!FEngineError.empty()) throw EOrvError(FEngineError);
    try {
        TFbService service(FServer, userName, password);
        // The service object is local to the try block, so it is destroyed before EndLinger
        // attaches with one of its own, on success and on failure.
        run(service);
    } catch (...) {
        EndLinger(databaseName, userName, password);
        throw;
    }
    EndLinger(databaseName, userName, password);
}

TFbService::TRequest TdbmDataModule::RestoreRequest(const std::string& backupFile, const std::string& databaseName,
                                                    int32_t pageSize, bool useAllSpace) {
    TFbService::TRequest request(isc_action_svc_restore);
    request.Text(isc_spb_bkp_file, backupFile).Text(isc_spb_dbname, databaseName);
    // A page size of 0 or less is left out of the request, which leaves the choice to the restore.
    if (pageSize > 0) request.Number(isc_spb_res_page_size, static_cast<uint32_t>(pageSize));
    request.Number(isc_spb_options, RestoreOptions | (useAllSpace ? RestoreUseAllSpace : 0u));
    return request;
}

std::string TdbmDataModule::ConnectionName(const std::string& databaseName) const {
    return TFbConnection::ConnectionName(FServer, databaseName);
}

void TdbmDataModule::Backup(const std::string& databaseName, const std::string& backupFile,
                            const std::string& userName, const std::string& password) {
    TFbService::TRequest request(isc_action_svc_backup);
    request.Text(isc_spb_dbname, databaseName).Text(isc_spb_bkp_file, backupFile);
    RunEndingLinger(databaseName, userName, password, [&](TFbService& service) { service.Run(request); });
}

void TdbmDataModule::Restore(const std::string& backupFile, const std::string& databaseName,
                             int32_t pageSize, bool useAllSpace, const std::string& userName,
                             const std::string& password) {
    const TFbService::TRequest request = RestoreRequest(backupFile, databaseName, pageSize, useAllSpace);
    RunEndingLinger(databaseName, userName, password, [&](TFbService& service) { service.Run(request); });
}

bool TdbmDataModule::ServerStreams(const std::string& userName, const std::string& password) const {
    // Both local reasons are tested first, so no server is contacted when the engine is unusable
    // or the setting is off.
    if (!FEngineError.empty() || !FStreams) return false;
    try {
        return TFbService::StreamsData(TFbService(FServer, userName, password).ServerVersion());
    } catch (const std::exception&) {
        return false;
    }
}

void TdbmDataModule::BackupToStream(const std::string& databaseName, const TFbService::TDataSink& onData,
                                    const std::string& userName, const std::string& password) {
    TFbService::TRequest request(isc_action_svc_backup);
    request.Text(isc_spb_dbname, databaseName).Text(isc_spb_bkp_file, "stdout");
    // RunToSink's result, whether any data came, is not passed on; a caller that needs it has to
    // count in onData.
    RunEndingLinger(databaseName, userName, password,
                    [&](TFbService& service) { service.RunToSink(request, onData); });
}

void TdbmDataModule::RestoreFromStream(const TFbService::TDataSource& onRead, const std::string& databaseName,
                                       int32_t pageSize, bool useAllSpace, const std::string& userName,
                                       const std::string& password) {
    const TFbService::TRequest request = RestoreRequest("stdin", databaseName, pageSize, useAllSpace);
    RunEndingLinger(databaseName, userName, password,
                    [&](TFbService& service) { service.RunFromSource(request, onRead); });
}

void TdbmDataModule::Validate(const std::string& databaseName, const std::string& userName,
                              const std::string& password) {
    TFbService::TRequest request(isc_action_svc_repair);
    request.Text(isc_spb_dbname, databaseName).Number(isc_spb_options, ValidateOptions);
    // The engine reports what it found as an error ("Summary of validation errors ...");
    // should it only send lines, those lines are the failure.
    std::vector<std::string> lines;
    RunEndingLinger(databaseName, userName, password,
                    [&](TFbService& service) { lines = service.Run(request); });
    // Examined after RunEndingLinger has returned, so the linger is ended even when the findings
    // are raised as an error.
    std::string findings = TFbService::ValidationFindings(lines);
    if (!findings.empty()) throw EOrvError(findings);
}

// Firebird folds an unquoted name to upper case and takes a quoted one literally. So my_proc goes
// out bare and finds MY_PROC, while "my proc" is quoted and must match in case. An empty name
// counts as not plain and becomes a pair of quotes.
std::string TdbmDataModule::ProcedureStatement(const std::string& procName) {
    const std::string name = Trim(procName);
    bool plain =
        !name.empty() && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    // The loop can only clear plain, so a name such as 1ABC, refused for its first character,
    // stays refused although each character is allowed here.
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '$';
        if (!ok) plain = false;
    }
    if (plain) return "EXECUTE PROCEDURE " + name;
    std::string quoted = "\"";
    for (char c : name) {
        // A quote inside a quoted name is doubled, or it would end the name early: a"b becomes
        // "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return "EXECUTE PROCEDURE " + quoted + "\"";
}

void TdbmDataModule::ExecuteProcedure(const std::string& databaseName, const std::string& procName,
                                      const std::string& userName, const std::string& password) {
    // This path bypasses RunEndingLinger, so it has to test the engine's state itself before
    // connecting.
    if (!FEngineError.empty()) throw EOrvError(FEngineError);
    TFbConnection connection(ConnectionName(databaseName), userName, password);
    connection.Execute(ProcedureStatement(procName));
}
