#include "core/EOrvError.h"
#include "core/TCommandLine.h"
#include "core/StoredNames.h"
#include "core/TInstallPaths.h"
#include "platform/TPlatform.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

TEST(InstallPaths, RelativeTo) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    } cases[] = {
        {"/core", "\\cache\\dbm", "/core/cache/dbm"},
        {"/core/", "cache\\dbm", "/core/cache/dbm"},
        {"/core", "db", "/core/db"},
        {"/core", "/abs/file.qkp", "/abs/file.qkp"},
        // A Windows-only path comes back as given, never joined below the base.
        {"/core", "C:\\x\\y.qkp", "C:\\x\\y.qkp"},
        {"/core", "\\\\server\\share\\u.qkp", "\\\\server\\share\\u.qkp"},
        {"/core", "", "/core/"},
        {"/a\\b", "c//d", "/a/b/c/d"},
        // "." and ".." resolved lexically, as the Windows path routines do.
        {"/root/home", "..\\core\\data", "/root/core/data"},
        {"/root/home/", ".\\bk\\.\\x", "/root/home/bk/x"},
        {"/core", "/a/./b/../c", "/a/c"},
        {"/", "..\\..\\x", "/x"},
        {"/core", "db\\sub\\..\\", "/core/db/"},
        {"", "..\\x", "../x"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetPathRelativeTo(c.base, c.path), c.expected) << c.base << " " << c.path;
    EXPECT_TRUE(IsAbsolutePath("\\\\server\\share"));
    EXPECT_FALSE(IsAbsolutePath("\\cache"));
    EXPECT_EQ(ExtractFileDir("/a/b/c.qkp"), "/a/b");
    EXPECT_EQ(ExtractFileName("/a/b/c.qkp"), "c.qkp");
    EXPECT_EQ(ExtractFileExt("/a.b/c"), "");
    EXPECT_EQ(ExtractFileExt("x.tar.qkp"), ".qkp");
}

TEST(InstallPaths, WindowsOnlyPathsAreNamedWithTheirOrigin) {
    struct Case {
        const char* Path;
        bool WindowsOnly;
    } cases[] = {
        {"C:\\Backups\\win.qkp", true}, {"c:x.qkp", true},      {"Z:", true},
        {"\\\\server\\share", true},     {"\\/x", true},        {"/\\x", true},
        {"//x/y", false},                {"/x/y", false},         {"\\cache\\dbm", false},
        {"ab:c", false},                 {"", false},             {"C", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsWindowsOnlyPath(c.Path), c.WindowsOnly) << c.Path;
    try {
        CheckPathMeaning("C:\\Backups\\win.qkp", "key outfile of section [_Main]");
        FAIL();
    } catch (const EOrvError& e) {
        EXPECT_STREQ(e.what(), "The path C:\\Backups\\win.qkp (key outfile of section [_Main]) is a Windows drive "
                               "or network path, which has no meaning on this system");
    }
    EXPECT_NO_THROW(CheckPathMeaning("/backups/x.qkp", "switch -bfn"));
}

TEST(InstallPaths, StoredNamesTheRestoreAccepts) {
    struct Case {
        std::string Stored;
        std::string Problem; // empty: accepted
    } cases[] = {
        {"%COREPATH%\\db\\a.txt", ""},
        {"/abs/x.txt", ""},
        {"\\abs\\x.txt", ""},
        {"%COREPATH%\\db\\..\\..\\x", "it has a \"..\" element"},
        {"saved\\a.txt", "it is not a full path"},
        {"C:\\x.txt", "it is a Windows drive or network path"},
        {"\\\\x\\share\\f.txt", "it is a Windows drive or network path"},
        {std::string("%COREPATH%\\a\0b.txt", 18), "it holds a NUL byte or a control character"},
        {"%COREPATH%\\\x1b[31mred", "it holds a NUL byte or a control character"},
        {"%COREPATH%\\db\\", "it names no file"},
        {"%COREPATH%\\db\\.", "it has a \".\" element"},
        {"%COREPATH%\\.\\db\\a.txt", "it has a \".\" element"},
        {"%COREPATH%\\db\\.hidden", ""},
        {"%COREPATH%\\db\\" + std::string(255, 'x'), ""},
        {"%COREPATH%\\db\\" + std::string(256, 'x'), "it has an element longer than 255 bytes"},
        {"%COREPATH%\\" + std::string(256, 'x') + "\\a.txt", "it has an element longer than 255 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(StoredNameProblem(c.Stored, "/core"), c.Problem) << c.Stored;
    EXPECT_EQ(StoredNameToPath("%COREPATH%\\db\\a.txt", "/core"), "/core/db/a.txt");
    EXPECT_TRUE(IsStorableName("/core/db/a b.txt"));
    EXPECT_FALSE(IsStorableName("/core/db/a\\b.txt"));
    EXPECT_FALSE(IsStorableName("/core/db/a\nb.txt"));
}

TEST(InstallPaths, CoreDir) {
    {
        TTestInstall inst;
        EXPECT_EQ(GetCoreDir(), inst.Core());
    }
    TTestInstall::TOptions o;
    o.Register = false;
    TTestInstall inst(o);
    try {
        GetCoreDir();
        FAIL();
    } catch (const EOrvError& e) {
        EXPECT_STREQ(e.what(), "Required Orvane registry value not found");
    }
    // A settings store that is not an INI file reads as empty.
    WriteTextFile(inst.Registry(), std::string("\x01\x02 binary\0junk", 15));
    EXPECT_THROW(GetCoreDir(), EOrvError);
}

TEST(InstallPaths, DefaultBackupDir) {
    TTestInstall inst;
    std::string db = inst.Core() + "/db";
    SetCmdLine(TCommandLine({"orvndbm"}));

    // Documents folder: "My Orvane Projects/Backup" inside it, created.
    std::string expected = inst.UserHome() + "/Documents/My Orvane Projects/Backup";
    EXPECT_EQ(GetDefaultBackupDir(db), expected);
    EXPECT_TRUE(Platform().DirectoryExists(expected));

    // "defaultbkpdir" in orvndbm.ini wins over it, and the switch over both.
    WriteTextFile(inst.Home() + "/orvndbm.ini", "[main]\ndefaultbkpdir=" + inst.Path("fromini") + "\n");
    EXPECT_EQ(GetDefaultBackupDir(db), inst.Path("fromini"));
    SetCmdLine(TCommandLine({"orvndbm", "-defbkpdir", inst.Path("fromswitch")}));
    EXPECT_EQ(GetDefaultBackupDir(db), inst.Path("fromswitch"));
    SetCmdLine(TCommandLine({"orvndbm", "b", "-defbkpdir"})); // last parameter: ignored
    EXPECT_EQ(GetDefaultBackupDir(db), inst.Path("fromini"));

    // A folder that cannot be made.
    WriteTextFile(inst.Path("afile"), "");
    SetCmdLine(TCommandLine({"orvndbm", "-defbkpdir", inst.Path("afile/sub")}));
    try {
        GetDefaultBackupDir(db);
        FAIL();
    } catch (const EOrvError& e) {
        EXPECT_EQ(std::string(e.what()), "Error creating directory " + inst.Path("afile/sub"));
    }
    SetCmdLine(TCommandLine({"orvndbm"}));
}

TEST(InstallPaths, WithoutDocumentsTheBackupFolderLiesUnderTheCore) {
    TTestInstall::TOptions o;
    o.DocumentsFolder = false;
    TTestInstall inst(o);
    SetCmdLine(TCommandLine({"orvndbm"}));
    EXPECT_EQ(GetDefaultBackupDir(inst.Core() + "/db"), inst.Core() + "/db/My Orvane Projects/Backup");

    // user-dirs.dirs naming a folder that does not exist falls back too; one that exists wins.
    WriteTextFile(inst.UserHome() + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    EXPECT_EQ(GetDocumentsFolder("/fallback"), "/fallback");
    Platform().ForceDirectories(inst.UserHome() + "/Docs");
    EXPECT_EQ(GetDocumentsFolder("/fallback"), inst.UserHome() + "/Docs");
}
