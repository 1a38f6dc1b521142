/*
 * Builds a small installation on disk, archives it with a real backup run, and lets tests compare
 * its state before and after a restore. The constructor writes the data files and the script, then
 * runs the backup, so a test starts with an archive that matches the tree. A test then usually
 * alters the tree with ChangeInstallation, restores, and compares two Snapshot maps, with Describe
 * turning a mismatch into readable lines.
 */
#include "RestoreFixture.h"

#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

TRestoreFixture::TRestoreFixture(const std::string& extraScript,
                                 const std::function<void(TRestoreFixture&)>& prepare) {
    Write("db/main.txt", "main data v1");
    Write("db/second.txt", "second data v1", 1600000000);
    Write("db/sub/deep/third.txt", "third v1");
    Write("forms/a.frm", "form a v1");
    Write("forms/sub/b.frm", "form b v1");
    // Set after the write, because Write reopens the file read-write to stamp its date.
    Platform().SetAttributes(Core("db/second.txt"), faReadOnly);
    Archive = Inst.Path("backups/full.qkp");
    Script = Core("bin/restoretest.ini");
    // Only the forms section has cleardir, so a restore removes a later forms/new.frm but leaves
    // extra files in db alone.
    WriteTextFile(Script, "[_Main]\noutfile=" + Archive + "\ndefpacklevel=fast\ndbrevision=7\nrevision=100\n"
                          "revisionname=backup revision\n"
                          "[%COREPATH%\\db\\*.txt]\nscansubdirs=yes\n"
                          "[%COREPATH%\\forms\\*.*]\nscansubdirs=yes\ncleardir=yes\n" +
                              extraScript);
    if (prepare) prepare(*this);
    RunBackupScript(Script, false, "", nullptr, nullptr, nullptr, "", "", 0, false);
}

void TRestoreFixture::Write(const std::string& rel, const std::string& content, uint32_t unixTime) {
    std::string path = Core(rel);
    WriteTextFile(path, content);
    int h = Platform().OpenFile(path, fmOpenReadWrite);
    // DOS date-times count in steps of two seconds, so an odd unixTime would not come back
    // exactly; the times passed in this file are even.
    Platform().SetFileDateHandle(h, UnixToDosDateTime(unixTime));
    Platform().CloseFile(h);
}

TRestoreFixture::TSnapshot TRestoreFixture::Snapshot() const {
    TSnapshot s;
    // The core itself: its mode, which moves into and out of it may have to change.
    {
        struct stat cs {};
        if (::lstat(Inst.Core().c_str(), &cs) == 0) {
            s["."].Content = "<dir>";
            s["."].Attributes = Platform().GetAttributes(Inst.Core());
            s["."].Mode = uint32_t(cs.st_mode & 07777);
        }
    }
    // The iterator never yields the core itself, so the "." entry above cannot collide with one
    // from this loop.
    for (auto it = fs::recursive_directory_iterator(Inst.Core()); it != fs::recursive_directory_iterator(); ++it) {
        // Lexically: a link in the tree is named where it stands, not where it leads.
        std::string rel = it->path().lexically_relative(Inst.Core()).string();
        // rfind from position 0 matches only at the start: "bin/restoretest.ini" is left out,
        // "db/bin.txt" would stay.
        if (rel.rfind("cache", 0) == 0 || rel.rfind("bin", 0) == 0) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        TFileState st;
        std::string p = it->path().string();
        const bool link = it->is_symlink();
        // is_directory follows links, so the link test has to come first or a link to a folder
        // would count as a folder.
        const bool dir = !link && it->is_directory();
        st.Content = dir ? "<dir>" : link ? "<link to " + fs::read_symlink(it->path()).string() + ">" : ReadTextFile(p);
        st.Attributes = Platform().GetAttributes(p);
        // A folder's date changes with whatever the restore does inside it; so does that of
        // a link to a folder, which is the folder's (the link's own time is TimeNs).
        st.Date = dir || (link && it->is_directory()) ? 0 : Platform().GetFileDate(p);
        struct stat ls {};
        // lstat reads the link itself, not its target. Folders keep TimeNs 0 and links keep Mode
        // 0, so neither causes a difference.
        if (::lstat(p.c_str(), &ls) == 0) {
            if (!dir) st.TimeNs = int64_t(ls.st_mtim.tv_sec) * 1000000000 + ls.st_mtim.tv_nsec;
            if (!link) st.Mode = uint32_t(ls.st_mode & 07777);
        }
        s[rel] = st;
    }
    return s;
}

void TRestoreFixture::ChangeInstallation() {
    Write("db/main.txt", "main data v2 -- changed after the backup", 1710000000);
    // 1710000001.123456789: a time no DOS date-time can hold.
    struct timespec exact[2] = {{1710000001, 123456789}, {1710000001, 123456789}};
    // Must follow Write, which would overwrite this time with its own.
    utimensat(AT_FDCWD, Core("db/main.txt").c_str(), exact, 0);
    // Write needs the file writable; the restore then has to bring the read-only attribute back.
    Platform().SetAttributes(Core("db/second.txt"), 0);
    Write("db/second.txt", "second data v2");
    Platform().DeleteTree(Core("db/sub"));
    // A read-only forms folder takes the new form as its owner would put it there: writable
    // for the moment.
    const auto forms = Platform().GetPermissions(Core("forms"));
    // For example 0555 becomes 0755 here, and 0555 again below.
    if (forms) ::chmod(Core("forms").c_str(), forms->Mode | 0700);
    Write("forms/new.frm", "a form made after the backup");
    Write("forms/a.frm", "form a v2");
    if (forms) ::chmod(Core("forms").c_str(), forms->Mode);
}

void TRestoreFixture::ReadOnlyForms(TRestoreFixture& f) {
    ::chmod(f.Core("forms/sub").c_str(), 0555);
    ::chmod(f.Core("forms").c_str(), 0555);
}

// Gives an empty string when the snapshots are equal.
std::string Describe(const TRestoreFixture::TSnapshot& a, const TRestoreFixture::TSnapshot& b) {
    std::ostringstream o;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end()) o << "only before: " << k << "\n";
        else if (!(it->second == v))
            o << "differs: " << k << " (" << v.Content << "/" << v.Attributes << "/" << v.Date << "/" << v.TimeNs
              << "/" << std::oct << v.Mode << std::dec << " vs " << it->second.Content << "/" << it->second.Attributes
              << "/" << it->second.Date << "/" << it->second.TimeNs << "/" << std::oct << it->second.Mode << std::dec
              << ")\n";
    }
    // Names present in both were already compared above.
    for (const auto& [k, v] : b)
        if (!a.count(k)) o << "only after: " << k << "\n";
    return o.str();
}
