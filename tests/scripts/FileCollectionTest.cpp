#include "ScriptFixture.h"

#include "core/EOrvError.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "platform/TFaultPlatform.h"
#include "platform/TPlatform.h"
#include "scripts/FileCollection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <tuple>
#include "support/ErrorOf.h"

namespace {

class FileCollection : public ScriptFixture {
protected:
    // Backslash-separated form of a native folder, as stored names carry it.
    static std::string Stored(std::string path) {
        for (char& c : path)
            if (c == '/') c = '\\';
        return path;
    }

    TSectionParams Section(const std::string& fileName, bool scanSubDirs = false) {
        TSectionParams s;
        s.FileName = fileName;
        s.ScanSubDirs = scanSubDirs;
        return s;
    }

    std::vector<std::string> Collect(const std::string& sectionName, bool scanSubDirs,
                                     const std::string& mainText = "[_Main]\n", const std::string& outFile = "") {
        TMainSectionParams m = Main(mainText, outFile);
        TConfigInfoRecord c = Config();
        std::vector<std::string> list;
        CollectFiles(SectionMask(sectionName, c, m), list, Section("%FILENAME%", scanSubDirs), c, m,
                     false);
        return list;
    }

};

// A platform whose directory listing fails for one folder, as an unreadable folder does.
class UnreadableFolderPlatform : public TFaultPlatform {
public:
    UnreadableFolderPlatform(TPlatform& inner, std::string folder)
        : TFaultPlatform(inner), FFolder(std::move(folder)) {}
    bool ListDirectory(const std::string& path, std::vector<std::string>& names) const override {
        std::string p = path;
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        if (p == FFolder) {
            names.clear();
            errno = EACCES;
            return false;
        }
        return TFaultPlatform::ListDirectory(path, names);
    }
    // The walk lists a folder through its handle: the folder it names, wherever that is.
    bool ListDirectoryIn(int folder, std::vector<std::string>& names) const override {
        if (ResolveLinks("/proc/self/fd/" + std::to_string(folder)) == FFolder) {
            names.clear();
            errno = EACCES;
            return false;
        }
        return TFaultPlatform::ListDirectoryIn(folder, names);
    }

private:
    std::string FFolder;
};

// A platform that, right after the walk has looked at one subfolder (and found a folder),
// swaps it for a link to a folder elsewhere: what a process of the same user racing the walk
// can do.
class SwapAfterLookPlatform : public TFaultPlatform {
public:
    SwapAfterLookPlatform(TPlatform& inner, std::string sub, std::string bait)
        : TFaultPlatform(inner), FSub(std::move(sub)), FBait(std::move(bait)) {}
    bool DirectoryExists(const std::string& path) const override {
        const bool there = TFaultPlatform::DirectoryExists(path);
        if (path == FSub) Swap();
        return there;
    }
    std::optional<TLook> LookBeneath(int folder, const std::string& name) const override {
        auto look = TFaultPlatform::LookBeneath(folder, name);
        if (ResolveLinks("/proc/self/fd/" + std::to_string(folder)) + "/" + name == FSub) Swap();
        return look;
    }

private:
    void Swap() const {
        if (FSwapped) return;
        const int error = errno;
        FSwapped = true;
        std::filesystem::rename(FSub, FSub + ".real");
        std::filesystem::create_directory_symlink(FBait, FSub);
        errno = error;
    }
    std::string FSub, FBait;
    mutable bool FSwapped = false;
};

} // namespace

TEST_F(FileCollection, StoredNames) {
    const std::string core = Install.Core();
    const std::string root = Install.Root();
    const std::string refused = "which a backup file cannot store as itself; rename it to back it up";
    // path, filename template, expected stored name (or the collection's refusal)
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {core + "/db/Data.QDB", "%RELPATH%%FILENAME%", "%COREPATH%\\db\\Data.QDB"},
        // Linux names are case-sensitive: the folder keeps its case.
        {core + "/Db/Sub/x.txt", "%RELPATH%%FILENAME%", "%COREPATH%\\Db\\Sub\\x.txt"},
        {core + "/a.txt", "%RELPATH%%FILENAME%", "%COREPATH%\\a.txt"},
        // A folder (no trailing separator) is named like a file.
        {core + "/db/cache", "%RELPATH%%FILENAME%", "%COREPATH%\\db\\cache"},
        {core + "/db/cache/", "%RELPATH%%FILENAME%", "%COREPATH%\\db\\cache"},
        // Outside the installation "%RELPATH%" is the absolute folder.
        {root + "/Other/F.txt", "%RELPATH%%FILENAME%", Stored(root) + "\\Other\\F.txt"},
        // A sibling whose name starts with the core folder's name is not inside it.
        {core + "2/db/a.txt", "%RELPATH%%FILENAME%", Stored(core) + "2\\db\\a.txt"},
        {core + "/Db/x.txt", "%ABSPATH%%FILENAME%", Stored(core) + "\\Db\\x.txt"},
        {core + "/db/x.txt", "out\\%FILENAME%.bak", "out\\x.txt.bak"},
        {core + "/db/x.txt", "%FILENAME%|%FILENAME%|%relpath%", "x.txt|x.txt|%relpath%"},
        // Backslashes in the path given are folder separators too.
        {core + "\\db\\w.txt", "%RELPATH%%FILENAME%", "%COREPATH%\\db\\w.txt"},
        // Names the collection refuses (StoredNameFor): what is stored would come back as
        // another name ("%COREPATH%.frm" as <core>.frm, in a folder named after the core).
        {core + "/forms/%COREPATH%.frm", "%RELPATH%%FILENAME%",
         "The name " + core + "/forms/%COREPATH%.frm holds %COREPATH%, " + refused},
        {core + "/forms/%RELPATH%.frm", "%RELPATH%%FILENAME%",
         "The name " + core + "/forms/%RELPATH%.frm holds %RELPATH%, " + refused},
        {core + "/%ABSPATH%/x.frm", "%ABSPATH%%FILENAME%",
         "The name " + core + "/%ABSPATH%/x.frm holds %ABSPATH%, " + refused},
        {core + "/forms/a\\b.frm", "%RELPATH%%FILENAME%",
         "The name " + core + "/forms/a\\b.frm holds a backslash or a control character, which a backup file "
                              "cannot store; rename it to back it up"},
    };
    TConfigInfoRecord c = Config();
    for (const auto& [path, tmpl, expected] : cases) {
        SCOPED_TRACE(path + " " + tmpl);
        if (expected.rfind("The name ", 0) == 0)
            EXPECT_EQ(ErrorOf([&] { StoredNameFor(path, c, Section(tmpl), "%COREPATH%\\forms\\*.*"); }), expected);
        else
            EXPECT_EQ(ExpandStoredName(path, c, Section(tmpl)), expected);
    }
}

TEST_F(FileCollection, DstDirStandsInTheStoredName) {
    TIniFile ini = Script("[_Main]\ndstdir=saved\\day1\n[%COREPATH%\\db\\*.txt]\n"
                          "filename=%DSTDIR%\\%RELPATH%%FILENAME%\n");
    TMainSectionParams m;
    ReadMainSection(ini, "", m);
    TSectionParams s;
    ReadSectionParams(ini, "%COREPATH%\\db\\*.txt", m, s);
    EXPECT_EQ(ExpandStoredName(Install.Core() + "/db/a.txt", Config(), s),
              "saved\\day1\\%COREPATH%\\db\\a.txt");
}

TEST_F(FileCollection, WildcardsMatchLikeTheFileSearch) {
    // name, pattern, matches
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"a.txt", "*.txt", true},       {"a.txt.bak", "*.txt", false},
        {"a.TXT", "*.txt", true},       {"noext", "*.*", true},
        {"a.b.c", "*.*", true},         {".hidden", "*", true},
        {".hidden", "*.*", true},       {"abc", "a?c", true},
        {"ac", "a?c", false},           {"abbc", "a?c", false},
        {"foo", "foo.*", true},         {"foo.x", "foo.*", true},
        {"foox", "foo.*", false},       {"data.qdb", "data.qdb", true},
        {"a[1].txt", "a[1].txt", true}, {"a1.txt", "a[1].txt", false},
        {"abcabd", "*abd", true},       {"", "*", true},
        // Windows rules the scripts rely on: letter case ignored, "*." is a name without
        // an extension, a "?" before "." or at the end may match nothing.
        {"Upper.TXT", "*.txt", true},   {"DATA.QDB", "data.qdb", true},
        {"data.qdb", "DATA.*", true},   {"noext", "*.", true},
        {"a.txt", "*.", false},         {"README", "readme.", true},
        {"a.txt", "??.txt", true},      {"ab.txt", "??.txt", true},
        {"abc.txt", "??.txt", false},   {".txt", "??.txt", true},
        {"a", "a?", true},              {"ab", "a?", true},
        {"abc", "a?", false},           {"a.b", "a?.b", true},
        {"ax.b", "a?.b", true},         {"a.x.b", "a?.b", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*a*c", false},
    };
    for (const auto& [name, pattern, expected] : cases) {
        SCOPED_TRACE(name + " ~ " + pattern);
        EXPECT_EQ(MatchesFileMask(name, pattern), expected);
    }
}

TEST_F(FileCollection, CollectsDepthFirstInNameOrder) {
    const std::string db = Install.Core() + "/db";
    for (const char* f : {"db/b.txt", "db/a.txt", "db/c.dat", "db/.h.txt", "db/sub2/y.txt",
                          "db/sub1/x.txt", "db/sub1/deep/er/z.txt", "db/.hidden/h.txt",
                          "db/dir.txt/in.txt", "db/sub1/deep/skip.dat"})
        MakeFile(std::string("core/") + f);
    MakeDir("core/db/empty");

    EXPECT_EQ(Collect("%COREPATH%\\db\\*.txt", false),
              (std::vector<std::string>{db + "/.h.txt", db + "/a.txt", db + "/b.txt"}));
    EXPECT_EQ(
        Collect("%COREPATH%\\db\\*.txt", true),
        (std::vector<std::string>{db + "/.h.txt", db + "/a.txt", db + "/b.txt",
                                  db + "/.hidden/h.txt", db + "/dir.txt/in.txt", db + "/sub1/x.txt",
                                  db + "/sub1/deep/er/z.txt", db + "/sub2/y.txt"}));
    // Relative masks are resolved against srcdir.
    EXPECT_EQ(Collect("sub1\\*.*", false, "[_Main]\nsrcdir=%COREPATH%\\db\n"),
              (std::vector<std::string>{db + "/sub1/x.txt"}));
    EXPECT_EQ(Collect("%COREPATH%\\missing\\*.*", true), std::vector<std::string>{});
}

TEST_F(FileCollection, ALinkBackUpTheTreeIsNotFollowedAgain) {
    const std::string db = Install.Core() + "/db";
    MakeFile("core/db/a.txt");
    MakeFile("core/db/sub/b.txt");
    ASSERT_EQ(symlink("..", (db + "/sub/up").c_str()), 0);  // db/sub/up -> db
    ASSERT_EQ(symlink("sub", (db + "/side").c_str()), 0);   // db/side -> db/sub
    // db/sub is searched once, under its own name although the link comes first in name
    // order: stored as db\side\b.txt, the restore would bring it back as another folder.
    EXPECT_EQ(Collect("%COREPATH%\\db\\*.txt", true),
              (std::vector<std::string>{db + "/a.txt", db + "/sub/b.txt"}));
}

// Links in a searched folder: each row is a folder tree that once made the walk repeat
// itself, multiply, or leave for the whole system.
TEST_F(FileCollection, LinksNeitherRepeatNorLeadIntoTheSystem) {
    const std::string db = Install.Core() + "/db";
    struct Row {
        std::string What;
        std::function<void()> Make;
        std::vector<std::string> Expected; // below db/
        // The start of the collection's refusal ({CORE}, {OUT} replaced); "" when it collects.
        std::string Error = "";
        std::string Mask = "%COREPATH%\\db\\*.txt";
    };
    auto link = [&](const std::string& target, const std::string& at) {
        ASSERT_EQ(symlink(target.c_str(), (db + "/" + at).c_str()), 0);
    };
    const std::vector<Row> rows = {
        {"ten links to one folder, each holding ten links back",
         [&] {
             MakeFile("core/db/x/f.txt");
             for (int i = 0; i < 10; ++i) {
                 link("x", "l" + std::to_string(i));
                 link("..", "x/u" + std::to_string(i));
             }
         },
         {"a.txt", "x/f.txt"}},
        {"two links to each next folder, twenty deep (a million ways down)",
         [&] {
             std::string path = "core/db/n0";
             for (int i = 0; i < 20; ++i) path += "/n" + std::to_string(i + 1);
             MakeFile(path + "/deep.txt");
             std::string at = "n0";
             for (int i = 0; i < 20; ++i) {
                 const std::string next = "n" + std::to_string(i + 1);
                 link(next, at + "/p" + std::to_string(i));
                 link(next, at + "/q" + std::to_string(i));
                 at += "/" + next;
             }
         },
         {"a.txt", "n0/n1/n2/n3/n4/n5/n6/n7/n8/n9/n10/n11/n12/n13/n14/n15/n16/n17/n18/n19/n20/deep.txt"}},
        {"a link to /proc/self (whose root is the whole system)", [&] { link("/proc/self", "self"); }, {"a.txt"}},
        {"links to /dev, /sys and /proc",
         [&] {
             link("/dev", "dev");
             link("/sys", "sys");
             link("/proc", "proc");
         },
         {"a.txt"}},
        // What lies beyond a link is stored under the link's name, which a restore judges
        // where the link leads: only where it may write is the link followed.
        {"a link to a folder outside, which a restore may not write to",
         [&] {
             MakeFile("outside/o.txt");
             link(Install.Path("outside"), "out");
         },
         {},
         "Section {CORE}/db/*.txt follows the link {CORE}/db/out, which leads to {OUT}: a restore into the "
         "installation {CORE} may not write there (it lies outside the installation and every folder "
         "\"restoreoutside\" allows)"},
        {"a link to a folder outside that \"restoreoutside\" allows, searched under the link's name",
         [&] {
             MakeFile("outside/o.txt");
             link(Install.Path("outside"), "out");
             WriteTextFile(SettingsFilePath(), "[main]\nrestoreoutside=" + Install.Path("outside") + "\n");
         },
         {"a.txt", "out/o.txt"}},
        {"a link to a file outside that \"restoreoutside\" allows the folder of",
         [&] {
             MakeFile("outside/o.txt");
             link(Install.Path("outside/o.txt"), "o.txt");
             WriteTextFile(SettingsFilePath(), "[main]\nrestoreoutside=" + Install.Path("outside") + "\n");
         },
         {"a.txt", "o.txt"}},
        {"a link to the core itself", [&] { link(Install.Core(), "core"); }, {},
         "Section {CORE}/db/*.txt follows the link {CORE}/db/core, which leads to {CORE}:"},
        // The section's own folder, or one above it, stored under its name as well.
        {"the section's folder a link to a folder outside",
         [&] {
             std::filesystem::remove_all(db);
             MakeFile("outside/o.txt");
             ASSERT_EQ(symlink(Install.Path("outside").c_str(), db.c_str()), 0);
         },
         {},
         "Section {CORE}/db/*.txt follows the link {CORE}/db, which leads to {OUT}: a restore into the "
         "installation {CORE} may not write there"},
        {"the section's folder a link to a folder inside",
         [&] {
             std::filesystem::rename(db, Install.Core() + "/db2");
             ASSERT_EQ(symlink("db2", db.c_str()), 0);
         },
         {"a.txt"}},
        {"a folder above the section's a link to a folder outside",
         [&] {
             MakeFile("outside/sub/o.txt");
             link(Install.Path("outside"), "up");
         },
         {},
         "Section {CORE}/db/up/sub/*.txt follows the link {CORE}/db/up, which leads to {OUT}:",
         "%COREPATH%\\db\\up\\sub\\*.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        std::filesystem::remove_all(db);
        std::filesystem::remove_all(Install.Core() + "/db2");
        MakeFile("core/db/a.txt");
        row.Make();
        std::vector<std::string> expected;
        for (const auto& e : row.Expected) expected.push_back(db + "/" + e);
        std::vector<std::string> found;
        const std::string error = ErrorOf([&] { found = Collect(row.Mask, true); });
        WriteTextFile(SettingsFilePath(), "");
        if (row.Error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(found, expected);
            continue;
        }
        std::string want = row.Error;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"{CORE}", Install.Core()},
                                       std::pair<std::string, std::string>{"{OUT}", Install.Path("outside")}})
            for (size_t at; (at = want.find(from)) != std::string::npos;) want.replace(at, from.size(), to);
        EXPECT_EQ(error.rfind(want, 0), 0u) << error;
    }
}

// The run's own archive in a folder it backs up is left out (it is held and half written),
// whether met under its name, a hard link or a link to it; a copy of it is another file.
TEST_F(FileCollection, TheRunsOwnArchiveIsLeftOut) {
    const std::string db = Install.Core() + "/db";
    const std::string outside = Install.Path("out/self.qkp");
    struct Row {
        std::string What;
        std::string Archive;
        std::function<void()> Make;
        std::vector<std::string> Expected; // below db/
    };
    const std::vector<Row> rows = {
        {"in the folder", db + "/self.txt", [] {}, {"a.txt"}},
        {"in a subfolder", db + "/sub/self.txt", [] {}, {"a.txt"}},
        {"a hard link to it", outside, [&] { ASSERT_EQ(link(outside.c_str(), (db + "/hard.txt").c_str()), 0); },
         {"a.txt"}},
        {"a link to it", outside, [&] { ASSERT_EQ(symlink(outside.c_str(), (db + "/soft.txt").c_str()), 0); },
         {"a.txt"}},
        {"a copy of it", outside, [&] { std::filesystem::copy_file(outside, db + "/copy.txt"); },
         {"a.txt", "copy.txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        std::filesystem::remove_all(db);
        std::filesystem::remove_all(Install.Path("out"));
        MakeFile("core/db/a.txt");
        WriteTextFile(row.Archive, "OVS QKP half written");
        row.Make();
        std::vector<std::string> expected;
        for (const auto& e : row.Expected) expected.push_back(db + "/" + e);
        EXPECT_EQ(Collect("%COREPATH%\\db\\*.txt", true, "[_Main]\n", row.Archive), expected);
    }
}

// A folder the walk cannot look into fails the backup, naming it and the reason; nothing
// is left out without a word.
TEST_F(FileCollection, UnreadableFolderIsAnError) {
    MakeFile("core/db/a.txt");
    MakeFile("core/db/locked/b.txt");
    // A folder outside with a file the walk must never list.
    MakeFile("bait/c.txt", "not the installation's");
    MakeFile("core/db/a-sub/c.txt");
    MakeFile("outside/data/a.txt");
    MakeFile("outside/data/a-sub/c.txt");
    struct Row {
        const char* What;
        std::string Mask;
        std::function<std::string()> Prepare; // makes the folder, gives the expected error
        // Swapped for a link to the bait folder right after the walk looked at it.
        std::string SwappedSub;
    } rows[] = {
        {"a folder that cannot be listed", "%COREPATH%\\db\\*.txt",
         [&] { return "Error reading directory " + Install.Core() + "/db/locked. " + SystemErrorText(EACCES); }},
        // Nested folders whose path grows longer than the system takes: the folder whose
        // path is too long cannot even be looked at.
        {"a path longer than the system takes", "%COREPATH%\\deep\\*.txt",
         [&] {
             std::string path = MakeDir("core/deep"), tooLong;
             int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY);
             for (int i = 0; i < 18 && dir >= 0; ++i) {
                 const std::string name = std::string(243, char('a' + i));
                 path += "/" + name;
                 if (tooLong.empty() && path.size() >= PATH_MAX) tooLong = path;
                 mkdirat(dir, name.c_str(), 0755);
                 int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
                 close(dir);
                 dir = next;
             }
             if (dir >= 0) {
                 close(openat(dir, "deepest.txt", O_WRONLY | O_CREAT, 0644));
                 close(dir);
             }
             return "Error reading " + tooLong + ". " + SystemErrorText(ENAMETOOLONG);
         }},
        // The walk enters a subfolder beneath its parent as it was when looked at: what stands
        // at its name by then is not followed, and the backup does not go on without it.
        {"a subfolder swapped for a link to outside after the walk looked at it", "%COREPATH%\\db\\*.txt",
         [&] { return "Error reading directory " + Install.Core() + "/db/a-sub. " + SystemErrorText(ENOTDIR); },
         Install.Core() + "/db/a-sub"},
        // Outside the installation links are followed where they lead, as they stood when
        // looked at: one put there after the look is not.
        {"a subfolder outside the installation swapped after the walk looked at it", Install.Path("outside/data/*.txt"),
         [&] { return "Error reading directory " + Install.Path("outside/data/a-sub") + ". " + SystemErrorText(ENOTDIR); },
         Install.Path("outside/data/a-sub")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        const std::string expected = row.Prepare();
        UnreadableFolderPlatform faulty(Platform(), Install.Core() + "/db/locked");
        const std::string sub = row.SwappedSub;
        SwapAfterLookPlatform swapping(faulty, sub, Install.Path("bait"));
        TPlatform* old = SetPlatform(sub.empty() ? static_cast<TPlatform*>(&faulty) : &swapping);
        std::vector<std::string> found;
        std::string error = ErrorOf([&] { found = Collect(row.Mask, true); });
        SetPlatform(old);
        EXPECT_EQ(error, expected);
        for (const auto& f : found) EXPECT_NE(ReadTextFile(f), "not the installation's") << f;
        if (!sub.empty()) {
            std::filesystem::remove(sub);
            std::filesystem::rename(sub + ".real", sub);
        }
    }
    // The nested folders go folder by folder: the paths are too long to remove in one go.
    std::function<void(int)> removeBelow = [&](int dir) {
        std::vector<std::string> names;
        if (DIR* d = fdopendir(dup(dir))) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            closedir(d);
        }
        for (const auto& name : names) {
            int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0) {
                removeBelow(sub);
                close(sub);
                unlinkat(dir, name.c_str(), AT_REMOVEDIR);
            } else {
                unlinkat(dir, name.c_str(), 0);
            }
        }
    };
    int deep = open(Install.Path("core/deep").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(deep, 0);
    removeBelow(deep);
    close(deep);
}

TEST_F(FileCollection, CountingPassCountsEachFileOnce) {
    MakeFile("core/db/a.qdb");
    MakeFile("core/db/b.qdb");
    MakeFile("core/db/notes.txt");
    MakeFile("core/db/A.qdb"); // another file on a case-sensitive system
    TIniFile ini = Script("[_Main]\n"
                          "[%COREPATH%\\db\\*.qdb]\n"
                          "[%COREPATH%\\db\\*.*]\n"
                          "[%COREPATH%\\db\\a.qdb]\n");
    TMainSectionParams m;
    ReadMainSection(ini, "", m);
    TConfigInfoRecord c = Config();
    TRunFileList files;
    std::vector<std::string> sections;
    GetScriptSections(ini, sections);
    for (const auto& s : sections)
        CountSectionFiles(ini, m, s, c, files);
    const std::string db = Install.Core() + "/db";
    EXPECT_EQ(files.Paths(), (std::vector<std::string>{db + "/A.qdb", db + "/a.qdb", db + "/b.qdb",
                                                       db + "/notes.txt"}));
}

// The counting pass judges where each stored name restores to as the restore does: through
// the links that stand there, except below a folder the archive clears, which the restore
// empties (links and all) before it writes there. Two names meeting at one place fail the
// backup naming both; names the restore tells apart pass.
TEST_F(FileCollection, StoredNamesMeetWhereARestoreWrites) {
    const std::string core = Install.Core();
    struct Row {
        std::string What;
        std::string Script; // after "[_Main]\n"
        std::vector<std::pair<std::string, std::string>> Links; // below core: link, target
        std::string Error;  // {CORE} replaced; "" when the counting goes through
        std::vector<std::string> Paths = {}; // below core, when it goes through
        std::vector<std::string> Files = {}; // more files below core
    };
    const std::string forms = "[%COREPATH%\\forms\\*.*]\nscansubdirs=yes\ncleardir=yes\n";
    const std::string formsKept = "[%COREPATH%\\forms\\*.*]\nscansubdirs=yes\n";
    const std::vector<Row> rows = {
        {"a link in a folder to clear to a file of that folder", forms,
         {{"forms/letters/alias.frm", "../invoice.frm"}},
         "",
         {"forms/invoice.frm", "forms/letters/alias.frm", "forms/letters/l.frm"}},
        {"a link in a folder to clear to a file another section stores",
         "[%COREPATH%\\db\\*.txt]\n" + forms, {{"forms/alias.txt", "../db/a.txt"}},
         "",
         {"db/a.txt", "forms/alias.txt", "forms/invoice.frm", "forms/letters/l.frm"}},
        // The clearing section comes last: its folder is cleared before any name below it
        // is written all the same.
        {"a section of a subfolder before the section that clears its parent",
         "[%COREPATH%\\forms\\letters\\*.*]\n" + forms, {{"forms/letters/alias.frm", "../invoice.frm"}},
         "",
         {"forms/letters/alias.frm", "forms/letters/l.frm", "forms/invoice.frm"}},
        {"a link to a file of the same folder, nothing cleared", formsKept,
         {{"forms/letters/alias.frm", "../invoice.frm"}},
         "Section %COREPATH%\\forms\\*.* would store {CORE}/forms/letters/alias.frm under the name "
         "%COREPATH%\\forms\\letters\\alias.frm, which a restore writes to {CORE}/forms/invoice.frm; links lead "
         "the name %COREPATH%\\forms\\invoice.frm of {CORE}/forms/invoice.frm there as well, and a restore would "
         "keep only one of them"},
        {"one folder under two names through a link, in two sections",
         "[%COREPATH%\\db\\*.txt]\n[%COREPATH%\\alias\\*.txt]\n", {{"alias", "db"}},
         "Section %COREPATH%\\alias\\*.txt would store {CORE}/alias/a.txt under the name "
         "%COREPATH%\\alias\\a.txt, which a restore writes to {CORE}/db/a.txt; links lead the name "
         "%COREPATH%\\db\\a.txt of {CORE}/db/a.txt there as well"},
        // Cleared, but the link stands outside the folder cleared: it still leads in there,
        // and the clear would take what it leads to.
        {"a link outside the folder to clear into it", "[%COREPATH%\\db\\*.txt]\n" + forms,
         {{"db/alias.txt", "../forms/invoice.frm"}},
         "Section %COREPATH%\\db\\*.txt would store {CORE}/db/alias.txt under the name %COREPATH%\\db\\alias.txt, "
         "which links lead into {CORE}/forms, the folder section %COREPATH%\\forms\\*.* clears: a restore would "
         "refuse the backup file, as the clear would take the file away"},
        // The file the link leads to is no file of the run: the clear would take it away.
        {"a link outside the folder to clear into it, to a file the run does not store",
         "[%COREPATH%\\db\\*.txt]\n[%COREPATH%\\forms\\*.frm]\nscansubdirs=yes\ncleardir=yes\n",
         {{"db/alias.txt", "../forms/notes.txt"}},
         "Section %COREPATH%\\db\\*.txt would store {CORE}/db/alias.txt under the name %COREPATH%\\db\\alias.txt, "
         "which links lead into {CORE}/forms, the folder section %COREPATH%\\forms\\*.frm clears: a restore would "
         "refuse the backup file",
         {},
         {"forms/notes.txt"}},
        {"a folder to clear that is a link to a folder another section stores",
         "[%COREPATH%\\db\\*.txt]\n[%COREPATH%\\alias\\*.frm]\ncleardir=yes\n", {{"alias", "db"}},
         "Section %COREPATH%\\db\\*.txt would store {CORE}/db/a.txt under the name %COREPATH%\\db\\a.txt, which "
         "links lead into {CORE}/db, the folder section %COREPATH%\\alias\\*.frm clears"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        for (const char* folder : {"db", "forms", "alias"}) std::filesystem::remove_all(core + "/" + folder);
        for (const auto& f : row.Files) MakeFile("core/" + f);
        MakeFile("core/db/a.txt");
        MakeFile("core/forms/invoice.frm");
        MakeFile("core/forms/letters/l.frm");
        for (const auto& [link, target] : row.Links)
            ASSERT_EQ(symlink(target.c_str(), (core + "/" + link).c_str()), 0) << link;
        TIniFile ini = Script("[_Main]\n" + row.Script);
        TMainSectionParams m;
        ReadMainSection(ini, "", m);
        TConfigInfoRecord c = Config();
        std::vector<std::string> sections;
        GetScriptSections(ini, sections);
        TRunFileList files;
        const std::string error = ErrorOf([&] {
            NoteClearedFolders(ini, m, sections, c, files);
            for (const auto& s : sections) CountSectionFiles(ini, m, s, c, files);
        });
        std::string want = row.Error;
        for (size_t at; (at = want.find("{CORE}")) != std::string::npos;) want.replace(at, 6, core);
        if (want.empty()) {
            EXPECT_EQ(error, "");
            std::vector<std::string> expected;
            for (const auto& p : row.Paths) expected.push_back(core + "/" + p);
            EXPECT_EQ(files.Paths(), expected);
        } else {
            EXPECT_EQ(error.rfind(want, 0), 0u) << error;
        }
    }
}

TEST_F(FileCollection, FailNoFileNamesTheSection) {
    MakeDir("core/db/empty");
    TConfigInfoRecord c = Config();
    // script, section, expected error ("" = none)
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"[_Main]\n[%COREPATH%\\db\\empty\\*.qdb]\n", "%COREPATH%\\db\\empty\\*.qdb",
         "No such files found: %COREPATH%\\db\\empty\\*.qdb"},
        {"[_Main]\n[%COREPATH%\\nowhere\\*.*]\n", "%COREPATH%\\nowhere\\*.*",
         "No such files found: %COREPATH%\\nowhere\\*.*"},
        {"[_Main]\n[%COREPATH%\\db\\empty\\*.qdb]\nfailnofile=no\n", "%COREPATH%\\db\\empty\\*.qdb",
         ""},
        {"[_Main]\ndeffailnofile=no\n[%COREPATH%\\db\\empty\\*.qdb]\n",
         "%COREPATH%\\db\\empty\\*.qdb", ""},
    };
    for (const auto& [text, section, expected] : cases) {
        SCOPED_TRACE(text);
        TIniFile ini = Script(text);
        TMainSectionParams m;
        ReadMainSection(ini, "", m);
        TRunFileList files;
        std::string error = ErrorOf([&] { CountSectionFiles(ini, m, section, c, files); });
        EXPECT_EQ(error, expected);
        EXPECT_EQ(files.Count(), 0);
    }
}

TEST_F(FileCollection, RunFileListComparesExactPathsOnLinux) {
    ASSERT_FALSE(Platform().NamesIgnoreCase());
    TRunFileList files;
    EXPECT_TRUE(files.Add("/x/Db/a.txt"));
    EXPECT_TRUE(files.Add("/x/db/a.txt"));
    EXPECT_FALSE(files.Add("/x/db/a.txt"));
    EXPECT_TRUE(files.Contains("/x/Db/a.txt"));
    EXPECT_FALSE(files.Contains("/x/DB/a.txt"));
    EXPECT_EQ(files.Count(), 2);
    files.Clear();
    EXPECT_EQ(files.Count(), 0);
    EXPECT_FALSE(files.Contains("/x/db/a.txt"));
}
