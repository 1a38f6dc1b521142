#pragma once

#include <string>
#include <vector>

// Real Firebird databases for tests, made through the embedded engine. Shared by every
// test program that needs a database.
class TTestDatabases {
public:
    // Credentials the sample databases are created with (test data only).
    static constexpr const char* User = "SYSDBA";
    static constexpr const char* Password = "masterkey";
    static constexpr int PageSize = 4096;

    // A database with table PEOPLE (ID primary key, NAME, NOTE, AMOUNT) holding rows rows
    // (ID 1..rows, AMOUNT = ID), and the stored procedures RAISE_AMOUNTS (adds 10 to every
    // AMOUNT) and COUNT_PEOPLE (returns the number of rows; changes nothing).
    static void CreateSample(const std::string& path, int rows = 200);
    // The PEOPLE rows as "ID|NAME|NOTE|AMOUNT", ordered by ID.
    static std::vector<std::string> PeopleRows(const std::string& path);
    // Runs one statement and commits.
    static void Execute(const std::string& path, const std::string& sql);
    // The first row of a query whose single column is text; "" when it returns none.
    static std::string QueryOne(const std::string& path, const std::string& sql);

    // Damages the primary-key index of PEOPLE by overwriting its b-tree pages (after their
    // page header) with a byte pattern. The data pages stay intact, so a backup still
    // reads every row, while a full validation reports index page errors; a restore
    // rebuilds the index. Fails the test when no such page is found.
    static void DamageIndex(const std::string& path);
    // Overwrites the data page holding the first PEOPLE rows with zeros: reading the
    // table fails afterwards ("wrong page type").
    static void DamageDataPage(const std::string& path);
};

// Another process with the database attached through the embedded engine, as an
// application using the database while orvndbm runs. The engine of that process holds its
// lock on the file from the attachment until the end. Fails the test when the attachment
// cannot be made.
class TDatabaseHolder {
public:
    explicit TDatabaseHolder(const std::string& path, const std::string& user = TTestDatabases::User,
                             const std::string& password = TTestDatabases::Password);
    // Detaches and waits for the process to end.
    ~TDatabaseHolder();
    TDatabaseHolder(const TDatabaseHolder&) = delete;
    TDatabaseHolder& operator=(const TDatabaseHolder&) = delete;

    // Runs one statement there and commits it; returns "done" or "error: <the engine's text>".
    std::string Execute(const std::string& sql);
    // Detaches and waits; returns the exit code. Later calls return the same code.
    int Finish();

private:
    std::string ReadLine();
    int FPid = -1;
    int FToChild = -1;
    int FFromChild = -1;
    int FExitCode = -1;
};
