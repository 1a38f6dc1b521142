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

    // Damages the primary-key index of PEOPLE by overwriting its b-tree pages (after their
    // page header) with a byte pattern. The data pages stay intact, so a backup still
    // reads every row, while a full validation reports index page errors; a restore
    // rebuilds the index. Fails the test when no such page is found.
    static void DamageIndex(const std::string& path);
    // Overwrites the data page holding the first PEOPLE rows with zeros: reading the
    // table fails afterwards ("wrong page type").
    static void DamageDataPage(const std::string& path);
};
