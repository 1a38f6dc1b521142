#include "core/EOrvError.h"
#include "core/TCommandLine.h"
#include "core/StoredNames.h"
#include "core/TInstallPaths.h"
#include "platform/TPlatform.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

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

// The name a path has once empty and "." elements are dropped ("..", which the restore
// refuses earlier, is kept as it is).
TEST(InstallPaths, LexicalPathDropsEmptyAndDotElements) {
    const std::pair<const char*, const char*> cases[] = {
        {"/core/db/a.txt", "/core/db/a.txt"}, {"/core//db/./a.txt", "/core/db/a.txt"},
        {"/core/db/", "/core/db"},             {"/", "/"},
        {"", "/"},                             {"/./.", "/"},
        {"\\core\\db", "/core/db"},         {"/core/.hidden/..x", "/core/.hidden/..x"},
        {"/core/../x", "/core/../x"},          {"relative/a", "/relative/a"},
    };
    for (const auto& [path, lexical] : cases) EXPECT_EQ(LexicalPath(path), lexical) << path;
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

// Temporary names pass over everything that already has the name, of any kind; a source
// for many names never hands one out twice, and sees what appears after it was made.
TEST(InstallPaths, TemporaryNamesNeverReuseAnExistingEntry) {
    TTestInstall inst;
    const std::string dir = inst.Path("work");
    Platform().ForceDirectories(dir);
    auto at = [&](const std::string& name) { return dir + "/" + name; };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    } taken[] = {
        {"f0.tmp", [](const std::string& p) { WriteTextFile(p, "a file"); }},
        {"f1.tmp", [](const std::string& p) { Platform().ForceDirectories(p); }},
        // A link to nothing: a file created under its name would appear outside the folder.
        {"f2.tmp", [&](const std::string& p) { ASSERT_EQ(symlink(inst.Path("outside.txt").c_str(), p.c_str()), 0); }},
        {"f4.tmp", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"f5.tmp", [&](const std::string& p) { ASSERT_EQ(symlink(inst.Path("work").c_str(), p.c_str()), 0); }},
    };
    for (const auto& c : taken) c.make(at(c.name));

    EXPECT_EQ(MakeTempFileName(dir), "f3.tmp");
    EXPECT_EQ(MakeTempFileName(dir), "f3.tmp"); // nothing was made under it

    TTempFileNames names(dir);
    EXPECT_EQ(names.Folder(), dir);
    EXPECT_EQ(names.NextName(), "f3.tmp");
    EXPECT_EQ(names.NextPath(), at("f6.tmp"));
    WriteTextFile(at("f3.tmp"), "used");
    Platform().DeleteFile(at("f3.tmp")); // gone again: still not handed out a second time
    WriteTextFile(at("f8.tmp"), "made by someone else after the listing");
    EXPECT_EQ(names.NextName(), "f7.tmp");
    EXPECT_EQ(names.NextName(), "f9.tmp");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string n = names.NextName();
        EXPECT_TRUE(seen.insert(n).second) << n;
        EXPECT_FALSE(PathExists(at(n))) << n;
    }
    EXPECT_FALSE(PathExists(inst.Path("outside.txt")));

    // Without a look only what the listing held is skipped: the caller's creation refuses
    // what came since.
    TTempFileNames unlisted(dir);
    WriteTextFile(at("f3.tmp"), "made after the listing");
    EXPECT_EQ(unlisted.NextUnlistedPath(), at("f3.tmp"));
    EXPECT_EQ(unlisted.NextName(), "f6.tmp"); // f4 and f5 were listed

    // A folder that does not exist yet: names from f0.
    TTempFileNames fresh(inst.Path("not-yet"));
    EXPECT_EQ(fresh.NextName(), "f0.tmp");
    EXPECT_EQ(fresh.NextName(), "f1.tmp");
}
