/*
 * Builds known content on disk for backup tests and helps to compare it afterwards. The
 * constructor creates two databases, two wrapped tables, a set of plain files and copies of the
 * scripts, and keeps their paths in public members. The content follows fixed formulas instead of
 * random values, so a test can work out what it expects, as SampleTable does from a file name
 * alone. The other methods translate paths to stored names and list what a run left behind.
 */
#include "support/TSampleInstall.h"

#include "archive/TMemTable.h"
#include "archive/WrappedTable.h"
#include "database/TFbConnection.h"
#include "support/TTestDatabases.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

std::string SampleScriptFolder() {
    return std::string(ORVNDBM_SOURCE_DIR) + "/share/sample/bin";
}

// The content depends on the stem of the name alone: users.qmt gives "users 1" to "users 25" in
// whatever folder it lies, so a restored file can be checked against a fresh call.
TMemTable TSampleInstall::SampleTable(const std::string& fileName) {
    const std::string name = fs::path(fileName).stem().string();
    TMemTable t({{"id", TFieldType::Integer, 0},
                 {"name", TFieldType::String, 60},
                 {"enabled", TFieldType::Boolean, 0},
                 {"note", TFieldType::Memo, 0}});
    for (int i = 1; i <= 25; ++i) {
        size_t r = t.Append();
        t.SetValue(r, "id", i);
        t.SetValue(r, "name", name + " " + std::to_string(i));
        t.SetValue(r, "enabled", i % 3 != 0);
        // Row 1 gets 7 letters b and row 25 gets 175 letters z, so no two memos have the same
        // length.
        t.SetValue(r, "note", std::string(size_t(i) * 7, char('a' + i % 26)));
    }
    return t;
}

TSampleInstall::TSampleInstall(const TTestInstall& install, int rows)
    : Install(install), Core(install.Core()) {
    MainDb = Core + "/db/orvane.qdb";
    SecondDb = Core + "/db/journal.qdb";
    Databases = {MainDb, SecondDb};
    TTestDatabases::CreateSample(MainDb, rows);
    TFbConnection::CreateDatabase(SecondDb, TTestDatabases::User, TTestDatabases::Password,
                                  TTestDatabases::PageSize);
    {
        TFbConnection db(SecondDb, TTestDatabases::User, TTestDatabases::Password);
        db.Execute("create table ENTRIES (ID integer not null primary key, TEXT varchar(100))");
        db.Execute("execute block as declare i integer = 1; begin while (i <= 50) do begin "
                   "insert into ENTRIES values (:i, 'entry ' || :i); i = i + 1; end end");
    }

    Tables = {Core + "/db/settings.qmt", Core + "/db/users.qmt"};
    SaveWrappedTableToFile(Tables[0], SampleTable(Tables[0]), 2, 0);
    SaveWrappedTableToFile(Tables[1], SampleTable(Tables[1]), 1, 0);

    std::string binary;
    // A fixed pattern with zero and high bytes in it (it starts 0, 131, 6), longer than 65536
    // bytes.
    for (int i = 0; i < 70000; ++i)
        binary.push_back(char((i * 131 + i / 7) & 0xFF));
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"forms/main.frm", "object MainForm\n  Caption = 'Orvane'\nend\n"},
        {"forms/logo.bin", binary},
        {"forms/empty.txt", ""},
        {"forms/.layout", "hidden layout\n"},
        {"forms/reports/monthly.frm", "monthly report\n"},
        {"forms/reports/yearly/summary.frm", std::string(20000, 'y')},
    };
    for (const auto& [rel, content] : forms) {
        WriteTextFile(Core + "/" + rel, content);
        PlainFiles.push_back(Core + "/" + rel);
    }

    fs::create_directories(Core + "/bin");
    BackupScript = Core + "/bin/fullbkp.ini";
    CheckScript = Core + "/bin/fullvldt.ini";
    fs::copy_file(SampleScriptFolder() + "/fullbkp.ini", BackupScript,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(SampleScriptFolder() + "/fullvldt.ini", CheckScript,
                  fs::copy_options::overwrite_existing);
    // Paths only: the constructor creates nothing at these three places.
    Archive = Core + "/db/backup/fullbackup.qkp";
    CheckArchive = Core + "/cache/fullvldt.qkp";
    WorkFolder = Core + "/cache/dbm";
}

std::string TSampleInstall::StoredName(const std::string& path) const {
    if (path.compare(0, Core.size() + 1, Core + "/") != 0)
        throw std::runtime_error(path + " is not below the core");
    std::string rel = path.substr(Core.size());
    std::replace(rel.begin(), rel.end(), '/', '\\');
    return "%COREPATH%" + rel;
}

std::vector<std::string> TSampleInstall::EntryRows(const std::string& path) {
    TFbConnection db(path, TTestDatabases::User, TTestDatabases::Password);
    // A null TEXT would make the whole concatenation null; with coalesce such a row with ID 7
    // reads "7|".
    return db.QueryStrings(
        "select cast(ID as varchar(12)) || '|' || coalesce(TEXT, '') from ENTRIES order by ID");
}

std::vector<std::string> TSampleInstall::WorkFolderEntries() const {
    std::vector<std::string> names;
    // With an error code, a work folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    // The installation's lock file stays for good: removing it would let two runs lock
    // two different files of one name.
    for (const auto& e : fs::directory_iterator(WorkFolder, ec))
        if (e.path().filename() != "orvndbm.lock") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
