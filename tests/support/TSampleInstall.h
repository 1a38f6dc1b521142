#pragma once

#include "support/TTestInstall.h"

#include <string>
#include <vector>

class TMemTable;

// The data files of a sample Orvane installation inside a TTestInstall, with the two
// backup scripts the product ships (share/sample/bin/fullbkp.ini and fullvldt.ini) copied
// into <core>/bin:
//   db/orvane.qdb    database with table PEOPLE and the stored procedures RAISE_AMOUNTS and
//                    COUNT_PEOPLE (TTestDatabases::CreateSample)
//   db/journal.qdb   database with table ENTRIES and no stored procedure
//   db/settings.qmt, db/users.qmt   memory tables (wrapped table files, versions 2.0 and 1.0)
//   forms/...        plain files in nested folders, one binary, one empty, one hidden
class TSampleInstall {
public:
    // rows: the number of PEOPLE rows of orvane.qdb.
    explicit TSampleInstall(const TTestInstall& install, int rows = 200);

    const TTestInstall& Install;
    std::string Core;
    std::string MainDb, SecondDb;          // full paths
    std::vector<std::string> Databases;    // both
    std::vector<std::string> Tables;       // the .qmt files
    std::vector<std::string> PlainFiles;   // the files below forms/
    std::string BackupScript, CheckScript; // <core>/bin/fullbkp.ini, fullvldt.ini
    std::string Archive;                   // outfile of fullbkp.ini
    std::string CheckArchive;              // outfile of fullvldt.ini
    std::string WorkFolder;                // <core>/cache/dbm

    // The name a file below the core path is stored under with "%RELPATH%%FILENAME%".
    std::string StoredName(const std::string& path) const;
    // The rows of the second database as "ID|TEXT", ordered by ID.
    static std::vector<std::string> EntryRows(const std::string& path);
    // The table written to the named .qmt file.
    static TMemTable SampleTable(const std::string& fileName);
    // Names in the work folder (temporaries and journals; not the installation's lock
    // file), sorted.
    std::vector<std::string> WorkFolderEntries() const;
};

// The folder of the sample scripts in the source tree.
std::string SampleScriptFolder();
