// Archives made by hand to push a restore where it must not go. Each row writes such an
// archive next to a real installation, restores it, and expects either the refusal before
// anything is written (every file and folder under the test root, inside the core and
// outside it, exactly as before: content, mode, times, link targets) or, where the user
// allowed it, the restore.
#include "RestoreFixture.h"

#include "archive/TArchiveWriter.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TInstallPaths.h"
#include "platform/TFaultPlatform.h"
#include "restore/TRestore.h"
#include "restore/TRestoreDestinations.h"
#include "support/ErrorOf.h"
#include "support/TScriptedUI.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Everything below a folder as lstat sees it. Folder times are kept too, except the work
// folder's, where every restore makes and removes its work folder.
std::map<std::string, std::string> TreeState(const std::string& root, const std::string& skipTimesOf) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string p = it->path().string();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        std::string d = "mode " + std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode)) d += " link " + fs::read_symlink(p).string();
        else if (S_ISREG(st.st_mode)) d += " content " + ReadTextFile(p);
        if (!S_ISDIR(st.st_mode) || p != skipTimesOf)
            d += " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        out[p] = d;
    }
    return out;
}

std::string Differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::string o;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end()) o += "gone: " + k + "\n";
        else if (it->second != v) o += "changed: " + k + " (" + v + " -> " + it->second + ")\n";
    }
    for (const auto& [k, v] : b)
        if (!a.count(k)) o += "new: " + k + "\n";
    return o;
}

std::string Replaced(std::string text, const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars)
        for (size_t at; (at = text.find(k)) != std::string::npos;) text.replace(at, k.size(), v);
    return text;
}

struct TRec {
    uint8_t Kind;
    std::string Name; // {ROOT}: the test root, {PID}: this process
    int32_t Attr = 0;
};

struct TRow {
    const char* Title;
    std::vector<TRec> Records;
    // Links, outside folders, settings; runs before the snapshot.
    std::function<void(TRestoreFixture&)> Prepare;
    // The refusal ({ROOT}, {CORE}, {INI} replaced); "" when the restore goes through.
    std::string Expected;
    TOutsideRule Rule = TOutsideRule::Refuse;
    std::deque<bool> Answers;
    // Checks after a restore that went through.
    std::function<void(TRestoreFixture&)> After;
    // Fails this move of the restore (0: none), to reach a rollback.
    int FailMove = 0;
};

std::string ReservedFor(const std::string& rest) {
    return "The backup file holds the name %COREPATH%" + rest +
           ", which lies in the program's own folder {CORE}/cache/dbm; nothing was restored";
}

std::string OutsideFor(const std::string& name, const std::string& folder) {
    return OrvFormat(msg::OutsideStoredName, name, "{CORE}", folder, "{INI}");
}

void Link(const std::string& target, const std::string& link) { fs::create_symlink(target, link); }

void AllowOutside(TRestoreFixture& f, const std::string& folders) {
    WriteTextFile(SettingsFilePath(), "[main]\nrestoreoutside=" + folders + "\n");
}

} // namespace

TEST(CraftedArchive, RestoresWriteOnlyWhereTheyMay) {
    const std::string pid = std::to_string(getpid());
    const std::vector<TRow> rows = {
        {"a journal planted in the work folder",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\cache\\dbm\\zz-plant.journal"}},
         nullptr,
         ReservedFor("\\cache\\dbm\\zz-plant.journal")},
        {"a file in the restore's own work folder",
         {{rkFile, "%COREPATH%\\cache\\dbm\\corerest\\f1.tmp"}, {rkFile, "%COREPATH%\\db\\main.txt"}},
         nullptr,
         ReservedFor("\\cache\\dbm\\corerest\\f1.tmp")},
        {"the work folder cleared",
         {{rkEmptyDir, "%COREPATH%\\cache\\dbm"}},
         nullptr,
         ReservedFor("\\cache\\dbm")},
        {"a folder holding the work folder cleared",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkEmptyDir, "%COREPATH%\\cache"}},
         nullptr,
         ReservedFor("\\cache")},
        {"the core itself cleared",
         {{rkEmptyDir, "%COREPATH%"}},
         nullptr,
         ReservedFor("")},
        {"the work folder reached through a link",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\db\\lnk\\zz.journal"}},
         [](TRestoreFixture& f) { Link(f.WorkFolder(), f.Core("db/lnk")); },
         ReservedFor("\\db\\lnk\\zz.journal")},
        {"an absolute name",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "{ROOT}/outside/evil.txt"}},
         [](TRestoreFixture& f) { fs::create_directories(f.Inst.Path("outside")); },
         OutsideFor("{ROOT}/outside/evil.txt", "{ROOT}/outside")},
        {"a name from the root of the drive",
         {{rkFile, "\\tmp\\orvndbm-crafted-{PID}\\evil.txt"}},
         nullptr,
         OutsideFor("\\tmp\\orvndbm-crafted-{PID}\\evil.txt", "/tmp/orvndbm-crafted-{PID}"),
         TOutsideRule::Refuse,
         {},
         nullptr},
        {"a sibling of the core",
         {{rkFile, "%COREPATH%_evil\\x.txt"}},
         nullptr,
         OutsideFor("%COREPATH%_evil\\x.txt", "{CORE}_evil")},
        {"a name through a link to outside the core",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\db\\out\\evil.txt"}},
         [](TRestoreFixture& f) {
             fs::create_directories(f.Inst.Path("outside"));
             WriteTextFile(f.Inst.Path("outside/evil.txt"), "the user's own file");
             Link(f.Inst.Path("outside"), f.Core("db/out"));
         },
         OutsideFor("%COREPATH%\\db\\out\\evil.txt", "{ROOT}/outside")},
        {"a file that is a link to outside the core",
         {{rkFile, "%COREPATH%\\db\\main.txt"}},
         [](TRestoreFixture& f) {
             fs::create_directories(f.Inst.Path("outside"));
             WriteTextFile(f.Inst.Path("outside/main.txt"), "the user's own file");
             fs::remove(f.Core("db/main.txt"));
             Link(f.Inst.Path("outside/main.txt"), f.Core("db/main.txt"));
         },
         OutsideFor("%COREPATH%\\db\\main.txt", "{ROOT}/outside")},
        {"an outside folder to clear",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkEmptyDir, "{ROOT}/outside"}},
         [](TRestoreFixture& f) {
             fs::create_directories(f.Inst.Path("outside"));
             WriteTextFile(f.Inst.Path("outside/keep.txt"), "the user's own file");
         },
         OutsideFor("{ROOT}/outside", "{ROOT}/outside")},
        {"an outside folder to create",
         {{rkCreateDir, "{ROOT}/made", faDirectory}},
         nullptr,
         OutsideFor("{ROOT}/made", "{ROOT}/made")},
        {"a link that leads nowhere",
         {{rkFile, "%COREPATH%\\db\\dangling\\f.txt"}},
         [](TRestoreFixture& f) { Link(f.Inst.Path("nowhere/at/all"), f.Core("db/dangling")); },
         "The backup file holds the name %COREPATH%\\db\\dangling\\f.txt, which does not give a usable path here; "
         "nothing was restored"},
        {"an outside folder the settings do not list",
         {{rkFile, "{ROOT}/outside/evil.txt"}},
         [](TRestoreFixture& f) {
             fs::create_directories(f.Inst.Path("outside"));
             fs::create_directories(f.Inst.Path("allowed"));
             AllowOutside(f, f.Inst.Path("allowed") + ";relative\\folder");
         },
         OutsideFor("{ROOT}/outside/evil.txt", "{ROOT}/outside")},
        {"an outside folder the settings allow",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "{ROOT}/allowed/sub/data.txt"}},
         [](TRestoreFixture& f) {
             fs::create_directories(f.Inst.Path("allowed"));
             AllowOutside(f, " /nonexistent/x ; " + f.Inst.Path("allowed") + " ");
         },
         "",
         TOutsideRule::Refuse,
         {},
         [](TRestoreFixture& f) {
             EXPECT_EQ(ReadTextFile(f.Inst.Path("allowed/sub/data.txt")), "crafted payload");
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), "crafted payload");
         }},
        {"an outside folder the user refuses",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "{ROOT}/outside/evil.txt"}},
         [](TRestoreFixture& f) { fs::create_directories(f.Inst.Path("outside")); },
         msg::OutsideRefused,
         TOutsideRule::Ask,
         {false}},
        {"an outside folder the user allows",
         {{rkFile, "{ROOT}/outside/a.txt"}, {rkFile, "{ROOT}/outside/b.txt"}, {rkFile, "{ROOT}/second/c.txt"}},
         [](TRestoreFixture& f) { fs::create_directories(f.Inst.Path("outside")); },
         "",
         TOutsideRule::Ask,
         {true},
         [](TRestoreFixture& f) {
             EXPECT_EQ(ReadTextFile(f.Inst.Path("outside/b.txt")), "crafted payload");
             EXPECT_EQ(ReadTextFile(f.Inst.Path("second/c.txt")), "crafted payload");
         }},
        {"a folder made read-only, then a failure",
         {{rkCreateDir, "%COREPATH%\\db", faDirectory | faReadOnly}, {rkFile, "%COREPATH%\\db\\main.txt"}},
         nullptr,
         "Error renaming {CORE}/db/main.txt",
         TOutsideRule::Refuse,
         {},
         nullptr,
         2}, // move 1 puts the journal under its name
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.Title);
        TRestoreFixture f;
        f.ChangeInstallation();
        if (row.Prepare) row.Prepare(f);
        const std::map<std::string, std::string> vars = {
            {"{ROOT}", f.Inst.Root()}, {"{PID}", pid}, {"{CORE}", f.Inst.Core()}, {"{INI}", SettingsFilePath()}};

        TMainSectionParams main;
        main.OutFile = f.Inst.Path("crafted.qkp");
        WriteArchiveHeader(main, TConfigInfoRecord{});
        TSectionParams section;
        section.PackLevel = plFast;
        WriteTextFile(f.Inst.Path("payload.txt"), "crafted payload");
        for (const auto& r : row.Records) {
            std::string name = Replaced(r.Name, vars);
            if (r.Kind == rkEmptyDir || r.Kind == rkCreateDir) {
                AddDirRecord(name, main.OutFile, r.Kind, r.Attr, 0);
            } else {
                TArchiveFixedPart fixed;
                fixed.RecordKind = r.Kind;
                AddFileToArchive(f.Inst.Path("payload.txt"), name, fixed, TDbExtra{}, main, section, "", nullptr);
            }
        }
        FinishArchive(main);

        const auto before = TreeState(f.Inst.Root(), f.WorkFolder());
        const bool tmpExisted = PathExists("/tmp/orvndbm-crafted-" + pid);
        TScriptedUI ui;
        ui.Answers = row.Answers;
        SetOutsideRule(row.Rule);
        TFaultPlatform fault(Platform());
        TPlatform* old = SetPlatform(&fault);
        if (row.FailMove) fault.FailAt(TFaultPlatform::Move, row.FailMove, EIO);
        std::string error = ErrorOf([&] {
            RestoreBackup(main.OutFile, 0, nullptr, nullptr, nullptr, nullptr, true, true, -1, -1, false, false);
        });
        SetPlatform(old);
        SetOutsideRule(TOutsideRule::Refuse);

        if (row.Rule == TOutsideRule::Ask) {
            ASSERT_EQ(ui.Questions.size(), 1u) << "asked once";
            EXPECT_NE(ui.Questions[0].find(f.Inst.Path("outside") + "\r\n"), std::string::npos) << ui.Questions[0];
        }
        EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
        if (!tmpExisted) EXPECT_FALSE(PathExists("/tmp/orvndbm-crafted-" + pid));
        if (row.Expected.empty()) {
            EXPECT_EQ(error, "");
            if (row.After) row.After(f);
            continue;
        }
        const std::string expected = Replaced(row.Expected, vars);
        if (row.FailMove) EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
        else EXPECT_EQ(error, expected);
        const auto after = TreeState(f.Inst.Root(), f.WorkFolder());
        EXPECT_EQ(after, before) << Differences(before, after);
    }
}
