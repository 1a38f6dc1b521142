/*
 * Wraps the Firebird C client so that one object holds one attachment from constructor to
 * destructor. Execute and QueryStrings pass their work to InTransaction, which supplies a
 * transaction and a statement and cleans up both, and use TSqlda to give the engine room for
 * output columns. Failed calls end in Raise, which turns the status vector into an exception
 * through StatusText. The constructor and CreateDatabase both run TEmbeddedEngine::Prepare first,
 * because the engine's environment has to be set before the first client call.
 */
#include "database/TFbConnection.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "database/TEmbeddedEngine.h"

#include <cstring>
#include <memory>

namespace {

// Call it right after the failed call, before another one overwrites the same status vector.
[[noreturn]] void Raise(const ISC_STATUS* status) {
    throw EOrvError(TFbConnection::StatusText(status));
}

// An item is a tag, one length byte and the text, hence the limit of 255: "UTF8" becomes the tag,
// 4 and four characters. The error names the parameter by what, so a password never gets into the
// message.
void AddDpbText(std::string& dpb, char tag, const std::string& value, const char* what) {
    if (value.size() > 255) throw EOrvError(OrvFormat(msg::DbParameterTooLong, what));
    dpb += tag;
    dpb += static_cast<char>(value.size());
    dpb += value;
}

// An XSQLDA with buffers for every column the statement returns.
class TSqlda {
public:
    explicit TSqlda(int columns) { Resize(columns); }
    XSQLDA* Get() { return reinterpret_cast<XSQLDA*>(FMemory.get()); }
    // An XSQLDA ends in an array of column entries, so its memory is sized by the macro rather
    // than by the type. Resizing wipes any earlier description; the statement must be described
    // again afterwards.
    void Resize(int columns) {
        FMemory = std::make_unique<char[]>(XSQLDA_LENGTH(columns));
        std::memset(FMemory.get(), 0, XSQLDA_LENGTH(columns));
        Get()->version = SQLDA_VERSION1;
        Get()->sqln = static_cast<ISC_SHORT>(columns);
    }
    // Needs the column count and lengths that a prepare or describe has filled in. Both vectors
    // get their full size before addresses are taken, since growing them later would move what the
    // entries point to.
    void Allocate() {
        XSQLDA* da = Get();
        FBuffers.assign(da->sqld, {});
        FNulls.assign(da->sqld, 0);
        for (int i = 0; i < da->sqld; ++i) {
            XSQLVAR& v = da->sqlvar[i];
            // sqllen leaves out the two-byte length in front of a VARYING value: a column with
            // sqllen 40 needs 42 bytes.
            FBuffers[i].assign(static_cast<size_t>(v.sqllen) + 2, '\0');
            v.sqldata = FBuffers[i].data();
            v.sqlind = &FNulls[i];
        }
    }
    std::string Text(int i) {
        XSQLVAR& v = Get()->sqlvar[i];
        // The low bit of sqltype marks a column that may be NULL, and a negative indicator says
        // that this value is. The switch masks the bit off to get the bare type.
        if ((v.sqltype & 1) && *v.sqlind < 0) return "<null>";
        switch (v.sqltype & ~1) {
        case SQL_VARYING: {
            unsigned short n = isc_vax_integer(v.sqldata, 2);
            return std::string(v.sqldata + 2, n);
        }
        // A CHAR value carries no length, so it comes back at full width with its padding blanks.
        case SQL_TEXT:
            return std::string(v.sqldata, static_cast<size_t>(v.sqllen));
        default:
            throw EOrvError("The query column is not text");
        }
    }

private:
    std::unique_ptr<char[]> FMemory;
    std::vector<std::string> FBuffers;
    std::vector<short> FNulls;
};

} // namespace

std::string TFbConnection::StatusText(const ISC_STATUS* status) {
    std::string out;
    char line[1024];
    const ISC_STATUS* p = status;
    // Each call turns one message into text and moves p on to the next, until it returns 0.
    while (fb_interpret(line, sizeof line, &p) > 0) {
        if (!out.empty()) out += "\r\n";
        out += line;
    }
    return out;
}

std::string TFbConnection::QuoteLiteral(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // O'Neil becomes 'O''Neil'.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

TFbConnection::TFbConnection(const std::string& databaseName, const std::string& userName,
                             const std::string& password) {
    if (const std::string& error = TEmbeddedEngine::Prepare(); !error.empty())
        throw EOrvError(error);
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    AddDpbText(dpb, isc_dpb_user_name, userName, "user name");
    AddDpbText(dpb, isc_dpb_password, password, "password");
    AddDpbText(dpb, isc_dpb_lc_ctype, "UTF8", "character set");
    // The engine closes the database when the last attachment ends, even when the
    // database asks to linger: a file the engine keeps open counts as in use, and this
    // program moves and replaces the databases it has just worked on.
    dpb += static_cast<char>(isc_dpb_nolinger);
    // This item holds a number, not text: a length byte of 1, then the value 1.
    dpb += static_cast<char>(1);
    dpb += static_cast<char>(1);
    if (databaseName.size() > 65535)
        throw EOrvError(OrvFormat(msg::DbParameterTooLong, "file name"));
    ISC_STATUS_ARRAY status;
    if (isc_attach_database(status, static_cast<short>(databaseName.size()), databaseName.c_str(),
                            &FDb, static_cast<short>(dpb.size()), dpb.data()))
        Raise(status);
}

TFbConnection::~TFbConnection() {
    ISC_STATUS_ARRAY status;
    // A failed detach goes unreported, since a destructor must not throw.
    if (FDb) isc_detach_database(status, &FDb);
}

namespace {

// Runs body with a fresh transaction and an allocated statement on the attachment; frees
// the statement and commits afterwards, or frees and rolls back when anything fails.
template <typename Body>
void InTransaction(isc_db_handle& db, Body&& body) {
    ISC_STATUS_ARRAY status;
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    if (isc_start_transaction(status, &tr, 1, &db, 0, nullptr)) Raise(status);
    try {
        if (isc_dsql_allocate_statement(status, &db, &stmt)) Raise(status);
        body(tr, stmt);
        // Dropping the statement and committing each set their handle to 0, which tells the
        // handler below what is still open. When the commit fails, stmt is already 0 and only the
        // rollback remains.
        if (isc_dsql_free_statement(status, &stmt, DSQL_drop)) Raise(status);
        if (isc_commit_transaction(status, &tr)) Raise(status);
    } catch (...) {
        // Cleanup uses its own status array and ignores the outcome, so the caller sees the first
        // failure.
        ISC_STATUS_ARRAY ignored;
        if (stmt) isc_dsql_free_statement(ignored, &stmt, DSQL_drop);
        if (tr) isc_rollback_transaction(ignored, &tr);
        throw;
    }
}

} // namespace

void TFbConnection::Execute(const std::string& sql) {
    InTransaction(FDb, [&](isc_tr_handle& tr, isc_stmt_handle& stmt) {
        ISC_STATUS_ARRAY status;
        TSqlda out(1);
        if (isc_dsql_prepare(status, &tr, &stmt, 0, sql.c_str(), SQL_DIALECT_V6, out.Get()))
            Raise(status);
        // One entry was only a guess. For a statement with three outputs, sqld is 3 and sqln 1, so
        // the area grows to three entries and is described again before buffers are allocated.
        if (out.Get()->sqld > out.Get()->sqln) {
            out.Resize(out.Get()->sqld);
            if (isc_dsql_describe(status, &stmt, SQL_DIALECT_V6, out.Get())) Raise(status);
        }
        out.Allocate();
        XSQLDA* outDa = out.Get()->sqld > 0 ? out.Get() : nullptr;
        if (isc_dsql_execute2(status, &tr, &stmt, SQL_DIALECT_V6, nullptr, outDa)) Raise(status);
    });
}

std::vector<std::string> TFbConnection::QueryStrings(const std::string& sql) {
    std::vector<std::string> rows;
    InTransaction(FDb, [&](isc_tr_handle& tr, isc_stmt_handle& stmt) {
        ISC_STATUS_ARRAY status;
        TSqlda out(1);
        if (isc_dsql_prepare(status, &tr, &stmt, 0, sql.c_str(), SQL_DIALECT_V6, out.Get()))
            Raise(status);
        // Checked before execution, so a statement that returns no columns is refused without
        // having run.
        if (out.Get()->sqld != 1) throw EOrvError("The query must return one column");
        out.Allocate();
        if (isc_dsql_execute(status, &tr, &stmt, SQL_DIALECT_V6, nullptr)) Raise(status);
        for (;;) {
            ISC_STATUS r = isc_dsql_fetch(status, &stmt, SQL_DIALECT_V6, out.Get());
            // 100 means there are no more rows; any other non-zero result is an error.
            if (r == 100) break;
            if (r) Raise(status);
            // Text copies the value out, because the next fetch writes into the same buffer.
            rows.push_back(out.Text(0));
        }
    });
    return rows;
}

void TFbConnection::CreateDatabase(const std::string& databaseName, const std::string& userName,
                                   const std::string& password, int pageSize) {
    if (const std::string& error = TEmbeddedEngine::Prepare(); !error.empty())
        throw EOrvError(error);
    std::string sql = "CREATE DATABASE " + QuoteLiteral(databaseName) + " USER " +
                      QuoteLiteral(userName) + " PASSWORD " + QuoteLiteral(password) +
                      " PAGE_SIZE " + std::to_string(pageSize) + " DEFAULT CHARACTER SET UTF8";
    ISC_STATUS_ARRAY status;
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    // Both handles go in as 0 because there is no attachment yet: the statement creates the
    // database and leaves db attached to it, which the detach below ends.
    if (isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), SQL_DIALECT_V6, nullptr))
        Raise(status);
    isc_detach_database(status, &db);
}
