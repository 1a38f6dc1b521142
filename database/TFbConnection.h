#pragma once

#include <ibase.h>

#include <string>
#include <vector>

// One attachment to a Firebird database through the client library (DSQL, dialect 3).
// Every failure raises EOrvError whose message is the server's text (StatusText); the
// credentials never appear in any text.
class TFbConnection {
public:
    // Attaches to the database; name is a local path for the embedded engine or
    // "server:path" for a server. The attachment does not let the database linger: when
    // it is the last one to end, the engine closes the file.
    TFbConnection(const std::string& databaseName, const std::string& userName,
                  const std::string& password);
    ~TFbConnection();
    TFbConnection(const TFbConnection&) = delete;
    TFbConnection& operator=(const TFbConnection&) = delete;

    // Runs one statement in a transaction of its own and commits it; rolls back when the
    // statement fails. Output values (EXECUTE PROCEDURE) are fetched and dropped.
    void Execute(const std::string& sql);
    // Runs a query whose single column is text (cast it in the SQL) and returns its rows;
    // a NULL reads as "<null>".
    std::vector<std::string> QueryStrings(const std::string& sql);

    // Creates a database file (dialect 3, UTF8) owned by the user; raises when it exists.
    static void CreateDatabase(const std::string& databaseName, const std::string& userName,
                               const std::string& password, int pageSize);
    // The name to attach to a database at path: the path itself for the embedded engine
    // (server ""), else "<server>:<path>", the path being the server's.
    static std::string ConnectionName(const std::string& server, const std::string& path) {
        return server.empty() ? path : server + ":" + path;
    }
    // The server's text of a status vector: its lines joined with "\r\n".
    static std::string StatusText(const ISC_STATUS* status);
    // A SQL string literal: single quotes around, inner single quotes doubled.
    static std::string QuoteLiteral(const std::string& text);

private:
    isc_db_handle FDb = 0;
};
