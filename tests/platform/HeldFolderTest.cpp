#include "platform/TFaultPlatform.h"
#include "platform/THeldFolder.h"
#include "platform/TLinuxPlatform.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Names are resolved by the kernel's openat2, or by the walk the platform does where the
// kernel has none: every test runs with both.
class HeldFolder : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ForceBeneathWalk(GetParam()); }
    void TearDown() override { ForceBeneathWalk(false); }

    // place/ is held; outside/ is somebody else's, beside it.
    //   place/inside/f.txt, place/inside/sub/g.txt
    //   place/toInside -> inside          place/up -> ../outside
    //   place/abs -> <outside>            place/absInside -> <place>/inside
    //   place/loop -> loop                place/fifo (a pipe)
    TTestInstall Inst;
    const std::string Place = Inst.Path("place"), Outside = Inst.Path("outside");
    void MakeTree() const {
        WriteTextFile(Place + "/inside/f.txt", "in");
        WriteTextFile(Place + "/inside/sub/g.txt", "below");
        WriteTextFile(Outside + "/f.txt", "theirs");
        ASSERT_EQ(::chmod((Outside + "/f.txt").c_str(), 0600), 0);
        ASSERT_EQ(::symlink("inside", (Place + "/toInside").c_str()), 0);
        ASSERT_EQ(::symlink("../outside", (Place + "/up").c_str()), 0);
        ASSERT_EQ(::symlink(Outside.c_str(), (Place + "/abs").c_str()), 0);
        ASSERT_EQ(::symlink((Place + "/inside").c_str(), (Place + "/absInside").c_str()), 0);
        ASSERT_EQ(::symlink("loop", (Place + "/loop").c_str()), 0);
        ASSERT_EQ(::mkfifo((Place + "/fifo").c_str(), 0600), 0);
    }
    // Somebody else's file is as it was: content, mode, and still at its name.
    void ExpectOutsideUntouched() const {
        EXPECT_EQ(ReadTextFile(Outside + "/f.txt"), "theirs");
        struct stat st {};
        ASSERT_EQ(::stat((Outside + "/f.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
};

} // namespace

TEST_P(HeldFolder, NamesAreResolvedBeneathTheFolderOnly) {
    MakeTree();
    const THeldFolder place(Place);
    ASSERT_TRUE(place.IsOpen());
    ASSERT_TRUE(Platform().ForceDirectories(Inst.Path("work")));
    const THeldFolder into(Inst.Path("work"));
    struct Case {
        const char* name;
        int kind;  // TLook::TKind, or -1 when the look fails
        int error; // the error when it fails
    };
    using K = TPlatform::TLook;
    const Case cases[] = {
        {"inside/f.txt", K::File, 0},
        {"toInside/f.txt", K::File, 0},             // a link that stays inside is followed
        {"inside/../inside/sub/g.txt", K::File, 0}, // so is ".." that stays inside
        {"toInside/sub/../f.txt", K::File, 0},
        {"toInside", K::Link, 0},                   // the last part is never followed
        {"fifo", K::Other, 0},                      // a pipe is looked at, never opened
        {"../place/inside/f.txt", -1, EXDEV},       // ".." above the folder, even to come back
        {"inside/../../outside/f.txt", -1, EXDEV},
        {"up/f.txt", -1, EXDEV},                    // a link leading out by ".."
        {"abs/f.txt", -1, EXDEV},                   // an absolute link
        {"absInside/f.txt", -1, EXDEV},             // absolute, even to inside
        {"/etc/passwd", -1, EXDEV},                 // an absolute name
        {"loop/f.txt", -1, ELOOP},
        {"inside/f.txt/x", -1, ENOTDIR},
        {"missing/f.txt", -1, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto look = place.Look(c.name);
        if (c.kind < 0) {
            EXPECT_FALSE(look);
            EXPECT_EQ(Platform().LastError(), c.error);
            // Nothing is moved, changed or removed through it either.
            EXPECT_FALSE(place.Move(c.name, into, "taken", false, true));
            EXPECT_FALSE(place.Rename(c.name, into, "taken", TPlatform::TRenameMode::NoReplace));
            EXPECT_FALSE(place.SetPermissions(c.name, TPlatform::TPermissions{0666, ::getuid(), ::getgid()}));
            EXPECT_FALSE(place.SetAttributes(c.name, faReadOnly));
            EXPECT_FALSE(place.SetTimes(c.name, TPlatform::TTimes{0, 0}));
            EXPECT_FALSE(place.Remove(c.name));
            EXPECT_FALSE(PathExists(Inst.Path("work/taken")));
        } else {
            ASSERT_TRUE(look);
            EXPECT_EQ(int(look->Kind), c.kind);
        }
    }
    ExpectOutsideUntouched();
    // A folder opened beneath it follows links that stay inside, and only those.
    EXPECT_TRUE(place.OpenFolder("toInside/sub").IsOpen());
    EXPECT_FALSE(place.OpenFolder("abs").IsOpen());
    EXPECT_EQ(Platform().LastError(), EXDEV);
    EXPECT_FALSE(place.OpenFolder("inside/f.txt").IsOpen());
    EXPECT_EQ(Platform().LastError(), ENOTDIR);
    std::vector<std::string> names;
    ASSERT_TRUE(place.List("toInside", names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "sub"}));
    EXPECT_FALSE(place.List("up", names));
    EXPECT_EQ(Platform().LastError(), EXDEV);
}

TEST_P(HeldFolder, AFolderSwappedForALinkIsNeverPassedThrough) {
    MakeTree();
    const THeldFolder place(Place);
    const THeldFolder inside = place.OpenFolder("inside");
    ASSERT_TRUE(inside.IsOpen());
    ASSERT_TRUE(Platform().ForceDirectories(Inst.Path("work")));
    const THeldFolder work(Inst.Path("work"));
    // inside/ goes elsewhere, and a link to the outside folder takes its name.
    ASSERT_EQ(::rename((Place + "/inside").c_str(), Inst.Path("moved").c_str()), 0);
    ASSERT_EQ(::symlink(Outside.c_str(), (Place + "/inside").c_str()), 0);
    EXPECT_FALSE(place.Move("inside/f.txt", work, "f.txt", false, true));
    EXPECT_EQ(Platform().LastError(), EXDEV);
    EXPECT_FALSE(place.SetPermissions("inside/f.txt", TPlatform::TPermissions{0666, ::getuid(), ::getgid()}));
    ExpectOutsideUntouched();
    // The folder held before the swap is still the one it was, wherever it went.
    EXPECT_TRUE(inside.Move("f.txt", work, "f.txt", false, true));
    EXPECT_EQ(ReadTextFile(Inst.Path("work/f.txt")), "in");
    EXPECT_FALSE(PathExists(Inst.Path("moved/f.txt")));
    // The held folder itself swapped for a link: it is still the folder it was.
    ASSERT_EQ(::rename(Place.c_str(), Inst.Path("place.moved").c_str()), 0);
    ASSERT_EQ(::symlink(Outside.c_str(), Place.c_str()), 0);
    EXPECT_FALSE(place.Look("f.txt"));
    EXPECT_TRUE(place.Look("toInside"));
    ExpectOutsideUntouched();
}

TEST_P(HeldFolder, OperationsActOnTheNameBeneath) {
    MakeTree();
    const THeldFolder place(Place);
    ASSERT_TRUE(Platform().ForceDirectories(Inst.Path("work")));
    const THeldFolder work(Inst.Path("work"));
    using M = TPlatform::TRenameMode;
    // Made, renamed, exchanged and removed beneath, through the link that stays inside.
    ASSERT_TRUE(place.MakeFolder("toInside/made"));
    const int fd = place.CreateFile("toInside/made/new.txt");
    ASSERT_GE(fd, 0);
    Platform().WriteFile(fd, "new", 3);
    Platform().CloseFile(fd);
    EXPECT_EQ(ReadTextFile(Place + "/inside/made/new.txt"), "new");
    EXPECT_LT(place.CreateFile("toInside/made/new.txt"), 0);
    EXPECT_EQ(Platform().LastError(), EEXIST);
    EXPECT_FALSE(place.MakeFolder("toInside/made"));
    EXPECT_FALSE(place.Rename("inside/made/new.txt", place, "inside/f.txt", M::NoReplace));
    EXPECT_EQ(Platform().LastError(), EEXIST);
    ASSERT_TRUE(place.Rename("inside/made/new.txt", place, "toInside/f.txt", M::Exchange));
    EXPECT_EQ(ReadTextFile(Place + "/inside/f.txt"), "new");
    EXPECT_EQ(ReadTextFile(Place + "/inside/made/new.txt"), "in");
    ASSERT_TRUE(place.Rename("inside/made/new.txt", place, "inside/f.txt", M::Replace));
    EXPECT_EQ(ReadTextFile(Place + "/inside/f.txt"), "in");
    // Moved between two held folders, and back; never over something unless asked.
    ASSERT_TRUE(place.Move("inside/sub", work, "sub", false, true));
    EXPECT_EQ(ReadTextFile(Inst.Path("work/sub/g.txt")), "below");
    WriteTextFile(Place + "/inside/sub", "someone's");
    EXPECT_FALSE(work.Move("sub", place, "inside/sub", false, false));
    EXPECT_EQ(Platform().LastError(), EEXIST);
    ASSERT_TRUE(place.Remove("inside/sub"));
    ASSERT_TRUE(work.Move("sub", place, "toInside/sub", false, false));
    EXPECT_EQ(ReadTextFile(Place + "/inside/sub/g.txt"), "below");
    // Modes, owners and times, never through a final link.
    ASSERT_TRUE(place.SetPermissions("toInside/f.txt", TPlatform::TPermissions{0640, ::getuid(), ::getgid()}));
    EXPECT_EQ(Platform().GetPermissions(Place + "/inside/f.txt")->Mode, 0640u);
    ASSERT_TRUE(place.SetAttributes("toInside/f.txt", faReadOnly));
    EXPECT_EQ(Platform().GetPermissions(Place + "/inside/f.txt")->Mode, 0440u);
    ASSERT_EQ(::symlink((Outside + "/f.txt").c_str(), (Place + "/inside/toTheirs").c_str()), 0);
    EXPECT_FALSE(place.SetPermissions("inside/toTheirs", TPlatform::TPermissions{0666, ::getuid(), ::getgid()}));
    EXPECT_EQ(Platform().LastError(), ELOOP);
    EXPECT_TRUE(place.SetAttributes("inside/toTheirs", faReadOnly)); // a link has none of its own
    const int64_t ns = 1600000001123456789;
    ASSERT_TRUE(place.SetTimes("toInside/f.txt", TPlatform::TTimes{ns, ns}));
    EXPECT_EQ(place.Look("inside/f.txt")->Times.ModifyNs, ns);
    ASSERT_TRUE(place.SetTimes("inside/toTheirs", TPlatform::TTimes{ns, ns}));
    EXPECT_NE(Platform().GetTimes(Outside + "/f.txt")->ModifyNs, ns);
    ExpectOutsideUntouched();
    // A pipe is removed, and a name of "." or ".." is no name to act on.
    EXPECT_TRUE(place.Remove("fifo"));
    EXPECT_FALSE(place.Remove("inside/.."));
    EXPECT_EQ(Platform().LastError(), EINVAL);
    EXPECT_TRUE(PathExists(Place + "/inside"));
}

TEST_P(HeldFolder, EveryOperationCanBeFailedAndAMoveForcedBetweenFileSystems) {
    MakeTree();
    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    {
        const THeldFolder place(Place);
        ASSERT_TRUE(Platform().ForceDirectories(Inst.Path("work")));
        const THeldFolder work(Inst.Path("work"));
        using F = TFaultPlatform;
        const struct {
            const char* name;
            F::TKind kind;
            std::function<bool()> op;
        } cases[] = {
            {"open", F::Open, [&] { return place.OpenFolder("inside").IsOpen(); }},
            {"create", F::Open, [&] {
                 const int fd = place.CreateFile("inside/c.txt");
                 if (fd >= 0) Platform().CloseFile(fd);
                 return fd >= 0;
             }},
            {"make folder", F::CreateDir, [&] { return place.MakeFolder("inside/d"); }},
            {"rename", F::Move, [&] { return place.Rename("inside/c.txt", place, "inside/e.txt", TPlatform::TRenameMode::NoReplace); }},
            {"move", F::Move, [&] { return place.Move("inside/e.txt", work, "e.txt", false, true); }},
            {"remove", F::Delete, [&] { return work.Remove("e.txt"); }},
            {"mode", F::SetAttr, [&] { return place.SetAttributes("inside/f.txt", faReadOnly); }},
            {"owner", F::SetAttr, [&] { return place.SetPermissions("inside/f.txt", TPlatform::TPermissions{0600, ::getuid(), ::getgid()}); }},
            {"times", F::SetDate, [&] { return place.SetTimes("inside/f.txt", TPlatform::TTimes{0, 0}); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fault.FailAt(c.kind, 1, EIO);
            EXPECT_FALSE(c.op());
            EXPECT_EQ(Platform().LastError(), EIO);
            EXPECT_TRUE(c.op()); // once only
        }
        // Forced between file systems, a move copies and removes (each step counted), and a
        // rename between two folders fails as it would.
        fault.SetCrossDevice(true);
        const int copies = fault.Count(F::Copy);
        EXPECT_FALSE(place.Rename("inside/sub", work, "sub", TPlatform::TRenameMode::NoReplace));
        EXPECT_EQ(Platform().LastError(), EXDEV);
        ASSERT_TRUE(place.Move("toInside/sub", work, "sub", false, true));
        EXPECT_EQ(fault.Count(F::Copy), copies + 1);
        EXPECT_EQ(ReadTextFile(Inst.Path("work/sub/g.txt")), "below");
        EXPECT_FALSE(PathExists(Place + "/inside/sub"));
        EXPECT_FALSE(place.Move("up/f.txt", work, "f.txt", false, true));
        EXPECT_EQ(Platform().LastError(), EXDEV);
        // A copy whose removal stops half-way names the file it stopped at by its own path.
        fault.FailAt(F::Delete, 1, EACCES);
        EXPECT_FALSE(work.Move("sub", place, "toInside/sub", false, false));
        EXPECT_EQ(Platform().LastError(), EACCES);
        EXPECT_EQ(LastFailedPath(), Inst.Path("work/sub/g.txt"));
    }
    SetPlatform(old);
    ExpectOutsideUntouched();
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, HeldFolder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Walk" : "Openat2"; });
