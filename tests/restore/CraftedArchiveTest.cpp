// Archives made by hand to push a restore where it must not go. Each row writes such an
// archive next to a real installation, restores it, and expects either the refusal before
// anything is written (every file and folder under the test root, inside the core and
// outside it, exactly as before: content, mode, times, link targets) or, where the user
// allowed it, the restore.
#include "RestoreFixture.h"

#include "archive/TArchiveReader.h"
#include "archive/TArchiveWriter.h"
#include "archive/TPacker.h"
#include "archive/TTextScrambler.h"
#include "core/TOVFileStream.h"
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
#include <tuple>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Everything below a folder as lstat sees it. Folder times are kept too, except the work
// folder's, where every restore makes and removes its work folder.
std::map<std::string, std::string> TreeState(const std::string& root, const std::string& skipTimesOf) {
    // Keyed by full path, so two snapshots of one tree can be compared entry by entry, and the
    // sorted order keeps a report of differences stable from run to run.
    std::map<std::string, std::string> out;
    // The iterator lists what lies below root, not root itself, so root's own mode and time are
    // not compared. By default it does not follow folder links either: a link is recorded by its
    // target, and what it leads to shows up just where it really stands.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string p = it->path().string();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        // st_mode holds the file type as well as the permissions, so a file replaced by a link or
        // a folder already differs here, before its content or target is looked at.
        std::string d = "mode " + std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode)) d += " link " + fs::read_symlink(p).string();
        else if (S_ISREG(st.st_mode)) d += " content " + ReadTextFile(p);
        // The runtime folder is the session's: the database engine keeps its locks there.
        if (p.size() > 4 && p.compare(p.size() - 4, 4, "/run") == 0 && S_ISDIR(st.st_mode)) {
            // Leaving before the entry is stored keeps the folder itself out of the map too. The
            // recursion has to be switched off before the continue, or the iterator would step
            // into the folder and its lock files would be compared.
            it.disable_recursion_pending();
            continue;
        }
        // Folder times matter because making and then removing a file leaves the names as they
        // were but moves the folder's time. The exception is one exact path, and just while it is
        // a folder: a link put in its place gets its time recorded.
        if (!S_ISDIR(st.st_mode) || p != skipTimesOf)
            d += " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        out[p] = d;
    }
    return out;
}

// Describes how b departs from a, for the message of a failed comparison; the verdict itself comes
// from comparing the maps. The first loop finds what is gone or changed, the second what b has in
// addition. Equal maps give an empty string.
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

// Each key is searched again from the start of the text until none is left, so a value must not
// contain its own key, or the inner loop would not end. Keys are taken in map order, and a text
// without placeholders comes back as it was.
std::string Replaced(std::string text, const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars)
        for (size_t at; (at = text.find(k)) != std::string::npos;) text.replace(at, k.size(), v);
    return text;
}

// One record to be written, with its name in the stored form: backslashes between the elements and
// %COREPATH% for the installation. The braces are filled in by Replaced for each row, since the
// folders differ from one fixture to the next.
struct TRec {
    uint8_t Kind;
    std::string Name; // {ROOT}: the test root, {PID}: this process
    // Reaches the archive through AddDirRecord alone; for the kinds that carry a file it is not
    // read.
    int32_t Attr = 0;
};

// The rows are mostly written as positional lists that stop at the last member they need, the rest
// keeping their defaults. The order of the members is therefore part of the table: a new one
// belongs at the end, or the values of existing rows shift into the wrong members.
struct TRow {
    const char* Title;
    std::vector<TRec> Records;
    // Links, outside folders, settings; runs before the snapshot.
    std::function<void(TRestoreFixture&)> Prepare;
    // The refusal ({ROOT}, {CORE}, {INI} replaced); "" when the restore goes through.
    std::string Expected;
    // Refuse stands for a batch run and also makes the row run the check tool. Ask brings the
    // question to the user, and the row then needs an entry in Answers.
    TOutsideRule Rule = TOutsideRule::Refuse;
    // The replies handed to the scripted user interface. One reply is enough even for several
    // outside folders, as the restore is expected to ask once for all of them.
    std::deque<bool> Answers;
    // Checks after a restore that went through.
    std::function<void(TRestoreFixture&)> After;
    // Fails this move of the restore (0: none), to reach a rollback.
    int FailMove = 0;
    // The archive is written with this password and the restore given it.
    std::string Password;
    // Changes the finished archive's bytes the way someone without the password can.
    std::function<void(struct TRawArchive&, TRestoreFixture&)> Tamper;
    // Expected is the start of the refusal (its end names temporary files).
    bool Prefix = false;
    // The password the restore and the check are given when not Password.
    std::string GivenPassword;
    // Runs while the archive is being extracted, after the destinations were first judged
    // (someone changing the installation meanwhile); the installation as it leaves it is
    // what must stay unchanged.
    std::function<void(TRestoreFixture&)> During;
    // The status whose first report (its start) runs During; "": the first folder the
    // restore makes runs it, right before it is made.
    std::string DuringAt = "Extracting file ";
};

// An archive as byte strings: the header, then every record whole (fixed part, texts,
// packed data), with what a tamperer reads of it.
struct TRawRecord {
    // Kind and Name are copies for finding one's way among the records. WriteRaw writes Bytes and
    // nothing else, so a change made just to these two never reaches the archive.
    uint8_t Kind = 0;
    std::string Name;
    // Laid out as the fixed part, the name, the comment and then the packed data. The start of the
    // packed data is thus TArchiveFixedPart::Size plus the two lengths in the fixed part, and a
    // change of length has to be entered there as well.
    std::string Bytes;
};
// Head followed by the Bytes of the records in order is the whole file, so records can be removed,
// doubled, swapped or planted by plain vector operations, without touching the others.
struct TRawArchive {
    std::string Head;
    std::vector<TRawRecord> Records;
};

// Reads the half-open range from `from` up to, not including, `to`, and moves the stream while
// doing so. `to` must not be below `from`: the difference becomes an unsigned size. An empty range
// gives an empty string without a read.
std::string ReadRange(TOVFileStream& s, int64_t from, int64_t to) {
    std::string out(size_t(to - from), '\0');
    s.SetPosition(from);
    if (!out.empty()) s.ReadExact(out.data(), int64_t(out.size()));
    return out;
}

// Cuts an archive into pieces without unpacking or decrypting: the archive's own reader parses
// each record, which yields where it ends, and then the bytes between start and end are read again
// unparsed.
TRawArchive ReadRaw(const std::string& path) {
    TOVFileStream s(path, fmOpenRead | fmShareDenyNone);
    TBackupFileInfo info;
    ReadArchiveHeader(s, info);
    TRawArchive raw;
    // The position is taken before ReadRange moves the stream, and at that moment it stands right
    // behind the parsed header, so Head is exactly the header's bytes.
    raw.Head = ReadRange(s, 0, s.Position());
    TArchivedFile rec;
    while (s.Position() < s.Size()) {
        const int64_t start = s.Position();
        ReadArchiveRecord(s, info.RecordVersion, rec);
        // For these kinds ReadArchiveRecord stops in front of the packed data, which has to be
        // stepped over to reach the record's end. Folder records carry none. A kind with data left
        // out of this condition would have its data parsed as the next record.
        if (rec.RecordKind <= rkMemTable || rec.RecordKind == rkManifest) s.Seek(rec.PackedSize, 1);
        const int64_t end = s.Position();
        raw.Records.push_back({rec.RecordKind, rec.Name, ReadRange(s, start, end)});
        // ReadRange went back to the record's start; the position is set to its end again so that
        // the next pass begins at the following record, wherever the read left the stream.
        s.SetPosition(end);
    }
    return raw;
}

// Writes the archive back with its unkeyed checksum made right, as a tamperer can.
void WriteRaw(const std::string& path, const TRawArchive& raw) {
    // No offsets or counts are adjusted here: each record describes its own length, so joining the
    // pieces is enough as long as every changed record still agrees with its own fixed part.
    std::string all = raw.Head;
    for (const auto& r : raw.Records) all += r.Bytes;
    WriteTextFile(path, all);
    ResetCryptSession(path); // no key of this archive left in the process
    // Just the path is given and no password, as the finishing step has to work on the file as it
    // stands. The rows that take the record list away rely on none being written in its place
    // here.
    TMainSectionParams main;
    main.OutFile = path;
    FinishArchive(main);
}

// Gives a decoded copy, so a change to it has no effect until SetFixed writes it back. The record
// must hold at least TArchiveFixedPart::Size bytes.
TArchiveFixedPart FixedOf(const TRawRecord& r) {
    TArchiveFixedPart fixed;
    fixed.Decode(reinterpret_cast<const uint8_t*>(r.Bytes.data()));
    return fixed;
}

// Replaces as many bytes as it writes, so the texts and the packed data stay where they are and
// the record keeps its length. Lengths named in `fixed` are written as given, even wrong ones,
// which is how the damaged rows get theirs.
void SetFixed(TRawRecord& r, const TArchiveFixedPart& fixed) {
    uint8_t bytes[TArchiveFixedPart::Size];
    fixed.Encode(bytes);
    r.Bytes.replace(0, TArchiveFixedPart::Size, reinterpret_cast<const char*>(bytes), TArchiveFixedPart::Size);
}

// Works on its own copy of the record and returns it, so the caller decides whether it replaces
// the old one. The key for the texts comes from ArchiveTextKey without any password, which is why
// a stored name can be changed in a protected archive too.
TRawRecord Renamed(TRawRecord r, const std::string& name) {
    TArchiveFixedPart fixed = FixedOf(r);
    const std::string scrambled = XorEncode(ArchiveTextKey(), name);
    // The old NameLength says how many bytes the old name takes, so this has to come before the
    // new length is set. A longer or shorter name moves everything behind it, which does no harm
    // as the reader finds the data by the lengths.
    r.Bytes.replace(TArchiveFixedPart::Size, size_t(fixed.NameLength), scrambled);
    fixed.NameLength = int32_t(scrambled.size());
    SetFixed(r, fixed);
    r.Name = name;
    return r;
}

// The record with its packed data replaced by the packing of data, whose header then says
// it holds `claimed` bytes; the record's fixed part claims the same, with data's checksum.
TRawRecord Repacked(TRawRecord r, const std::string& data, uint64_t claimed) {
    // The data is packed properly and without a password, so that the claimed size stays the one
    // wrong thing in the record and the refusal can be tied to it.
    std::vector<uint8_t> packed;
    TPackResult result = PackLZMAToMemory(reinterpret_cast<const uint8_t*>(data.data()), data.size(), "data", packed,
                                          constPackSettingsFast, "", "", nullptr);
    // Written lowest byte first into bytes 8 to 15: a claim of 15 gives 15 followed by seven
    // zeros.
    for (int i = 0; i < 8; ++i) packed[size_t(8 + i)] = uint8_t(claimed >> (8 * i)); // the size after the magic
    TArchiveFixedPart fixed = FixedOf(r);
    const size_t texts = size_t(TArchiveFixedPart::Size + fixed.NameLength + fixed.CommentLength);
    // Everything behind the two texts is replaced up to the record's end, so old and new data may
    // differ in length; PackedSize below then has to follow, or the next record would be looked
    // for in the wrong place.
    r.Bytes.replace(texts, std::string::npos, reinterpret_cast<const char*>(packed.data()), packed.size());
    fixed.PackedSize = int32_t(packed.size());
    fixed.SourceSize = int32_t(claimed);
    fixed.DataCrc = result.DataCrc;
    SetFixed(r, fixed);
    return r;
}

// The records of an archive without a password, to be planted into another.
TRawArchive PlainArchive(TRestoreFixture& f, const std::vector<TRec>& records) {
    // The second archive lies beside the crafted one in the same test root and holds a different
    // payload. Its files are made while a row tampers, which is before the snapshot, so they do
    // not count as something the restore wrote.
    TMainSectionParams main;
    main.OutFile = f.Inst.Path("plain.qkp");
    WriteArchiveHeader(main, TConfigInfoRecord{});
    TSectionParams section;
    section.PackLevel = plFast;
    WriteTextFile(f.Inst.Path("planted.txt"), "planted payload");
    for (const auto& r : records) {
        // A folder record is made of a name and attributes alone. Any other kind gets the payload
        // file as its data, whatever kind it claims to be.
        if (r.Kind == rkEmptyDir || r.Kind == rkCreateDir) {
            AddDirRecord(r.Name, main.OutFile, r.Kind, r.Attr, 0);
        } else {
            TArchiveFixedPart fixed;
            fixed.RecordKind = r.Kind;
            AddFileToArchive(f.Inst.Path("planted.txt"), r.Name, fixed, TDbExtra{}, main, section, "", nullptr);
        }
    }
    FinishArchive(main);
    // Read back as pieces in the order asked for, so a caller that wants one record to plant asks
    // for one and takes Records[0].
    return ReadRaw(main.OutFile);
}

std::string ChangedFor(const std::string& what) {
    // The braces stay in the text and are filled in when the row runs; at the time the table is
    // built there is no test root yet.
    return OrvFormat(msg::ArchiveChanged, "{ROOT}/crafted.qkp", what);
}

// Records of the protected rows: a folder to create and two files.
const std::vector<TRec> ProtectedRecords = {{rkCreateDir, "%COREPATH%\\db\\made", faDirectory},
                                            {rkFile, "%COREPATH%\\db\\main.txt"},
                                            {rkFile, "%COREPATH%\\db\\second.txt"}};

// The records stand at index 0 (the folder), 1 (main.txt) and 2 (second.txt), and the archive's
// record list follows as the last one, at index 3. The messages count from 1, so a change to
// Records[2] is reported as record 3. With tamper null the archive is restored as written.
TRow Protected(const char* title, std::function<void(TRawArchive&, TRestoreFixture&)> tamper,
               const std::string& expected) {
    TRow row{title, ProtectedRecords, nullptr, expected};
    row.Password = "row secret";
    row.Tamper = std::move(tamper);
    return row;
}

// The build folder is compiled in, so the check tool has to be built there before these tests run;
// each row with the Refuse rule starts it as a process of its own.
std::string Qkp() { return std::string(ORVNDBM_BUILD_DIR) + "/qkp"; }

std::string ReservedFor(const std::string& rest) {
    // `rest` is the part of the stored name behind %COREPATH%, starting with its backslash.
    // However the name gets there, through a link for example, the message names the real folder.
    return "The backup file holds the name %COREPATH%" + rest +
           ", which lies in the program's own folder {CORE}/cache/dbm; nothing was restored";
}

std::string OutsideFor(const std::string& name, const std::string& folder) {
    // For a file, `folder` is the folder it would be written to; for a folder to make or to clear,
    // it is that folder itself. A link on the way is already followed in it: db\out\evil.txt is
    // reported with {ROOT}/outside.
    return OrvFormat(msg::OutsideStoredName, name, "{CORE}", folder, "{INI}");
}

// The target comes first. A relative target counts from the folder the link stands in, not from
// the working folder, and creating the link fails when its name is already taken, so a row moves
// or removes the old entry beforehand.
void Link(const std::string& target, const std::string& link) { fs::create_symlink(target, link); }

void AllowOutside(TRestoreFixture& f, const std::string& folders) {
    // The settings file is written as this one entry, so a row names all its folders in a single
    // call, separated by semicolons.
    WriteTextFile(SettingsFilePath(), "[main]\nrestoreoutside=" + folders + "\n");
}

} // namespace

// Each row goes through the same steps: build an installation, prepare it, write the archive and
// perhaps tamper with it, take a snapshot, run the check tool, restore, then compare the error and
// the tree. A refused row must leave the tree equal to the snapshot; a row that goes through is
// judged by its After.
TEST(CraftedArchive, RestoresWriteOnlyWhereTheyMay) {
    // Makes the name under /tmp differ between test processes running at the same time, so that
    // one does not take another's folder for something its own restore made.
    const std::string pid = std::to_string(getpid());
    std::vector<TRow> rows = {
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
         "The backup file holds the name %COREPATH%\\cache, which holds the program's own folder {CORE}/cache/dbm; "
         "nothing was restored"},
        {"the core itself cleared",
         {{rkEmptyDir, "%COREPATH%"}},
         nullptr,
         "The backup file holds the name %COREPATH%, which names the installation folder {CORE} itself; nothing "
         "was restored"},
        {"the core itself made",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkCreateDir, "%COREPATH%", faDirectory}},
         nullptr,
         "The backup file holds the name %COREPATH%, which names the installation folder {CORE} itself; nothing "
         "was restored"},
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
             // A file of the very name the record holds stands behind the link. Were the link
             // followed, its content would change and the snapshot would tell, besides the new
             // time of the folder.
             WriteTextFile(f.Inst.Path("outside/evil.txt"), "the user's own file");
             Link(f.Inst.Path("outside"), f.Core("db/out"));
         },
         OutsideFor("%COREPATH%\\db\\out\\evil.txt", "{ROOT}/outside")},
        {"a file that is a link to outside the core",
         {{rkFile, "%COREPATH%\\db\\main.txt"}},
         [](TRestoreFixture& f) {
             fs::create_directories(f.Inst.Path("outside"));
             WriteTextFile(f.Inst.Path("outside/main.txt"), "the user's own file");
             // The installation's own file has to go first, as a link cannot be made over an
             // existing name. The stored name looks harmless here; just the last element of the
             // path leads out.
             fs::remove(f.Core("db/main.txt"));
             Link(f.Inst.Path("outside/main.txt"), f.Core("db/main.txt"));
         },
         OutsideFor("%COREPATH%\\db\\main.txt", "{ROOT}/outside")},
        {"an outside folder to clear",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkEmptyDir, "{ROOT}/outside"}},
         [](TRestoreFixture& f) {
             fs::create_directories(f.Inst.Path("outside"));
             // Gives the clearing something to take away: in an empty folder a wrongly performed
             // clear could go unnoticed.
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
             // Two entries that do not cover the destination: a neighbouring folder, and a
             // relative one. The restore must still be refused, so listing some folder does not
             // open the others beside it.
             AllowOutside(f, f.Inst.Path("allowed") + ";relative\\folder");
         },
         OutsideFor("{ROOT}/outside/evil.txt", "{ROOT}/outside")},
        {"an outside folder the settings allow",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "{ROOT}/allowed/sub/data.txt"}},
         [](TRestoreFixture& f) {
             fs::create_directories(f.Inst.Path("allowed"));
             // The entry that counts stands between blanks and behind a folder that does not
             // exist. As the row expects the restore to go through, the blanks have to be dropped
             // and the useless first entry must not spoil the list.
             AllowOutside(f, " /nonexistent/x ; " + f.Inst.Path("allowed") + " ");
         },
         "",
         TOutsideRule::Refuse,
         {},
         [](TRestoreFixture& f) {
             // The folder sub was not there before, so an allowed folder also covers what lies
             // below it, and the restore makes the folders it needs there.
             EXPECT_EQ(ReadTextFile(f.Inst.Path("allowed/sub/data.txt")), "crafted payload");
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), "crafted payload");
         }},
        // The program's own files are never a destination, whatever "restoreoutside" allows:
        // its settings would let the next archive write anywhere, its key forge journals.
        {"the program's settings, in an outside folder the settings allow",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "{ROOT}/home/orvndbm.ini"}},
         [](TRestoreFixture& f) { AllowOutside(f, f.Inst.Home()); },
         OrvFormat(msg::ProgramPlaceStoredName, "{ROOT}/home/orvndbm.ini", "{ROOT}/home")},
        {"the backup list, with the whole system allowed",
         {{rkFile, "{ROOT}/home/qkpfiles.mt"}},
         [](TRestoreFixture& f) { AllowOutside(f, "/"); },
         OrvFormat(msg::ProgramPlaceStoredName, "{ROOT}/home/qkpfiles.mt", "{ROOT}/home")},
        // A program home given relative to the working folder is the same folder.
        {"the program's settings, the program home named relative to the working folder",
         {{rkFile, "{ROOT}/home/orvndbm.ini"}},
         [](TRestoreFixture& f) {
             AllowOutside(f, "/");
             // fs::relative counts from the current working folder, so the value names the home
             // just as long as that folder stays the same. The settings are written before the
             // variable changes. The message still shows the full path, which means the comparison
             // cannot be one of plain text.
             setenv("ORVNDBM_HOME", fs::relative(f.Inst.Home()).c_str(), 1);
         },
         OrvFormat(msg::ProgramPlaceStoredName, "{ROOT}/home/orvndbm.ini", "{ROOT}/home")},
        // Kept elsewhere behind a link, the program's settings are still its own.
        {"the program's settings behind a link into an outside folder the settings allow",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "{ROOT}/allowed/orvndbm.ini"}},
         [](TRestoreFixture& f) {
             fs::create_directories(f.Inst.Path("allowed"));
             // The link is made while its target does not exist yet, and the settings are written
             // afterwards. The other way round the name would be taken and making the link would
             // fail.
             Link(f.Inst.Path("allowed/orvndbm.ini"), f.Inst.Home() + "/orvndbm.ini");
             AllowOutside(f, f.Inst.Path("allowed"));
         },
         OrvFormat(msg::ProgramPlaceStoredName, "{ROOT}/allowed/orvndbm.ini", "{ROOT}/allowed/orvndbm.ini")},
        {"the journal key beside the settings store, its folder allowed",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "{ROOT}/journal.key"}},
         [](TRestoreFixture& f) { AllowOutside(f, f.Inst.Root()); },
         OrvFormat(msg::ProgramPlaceStoredName, "{ROOT}/journal.key", "{ROOT}/journal.key")},
        {"a folder holding the program home cleared, the whole system allowed",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkEmptyDir, "{ROOT}/home"}},
         [](TRestoreFixture& f) { AllowOutside(f, "/"); },
         OrvFormat(msg::ProgramPlaceStoredName, "{ROOT}/home", "{ROOT}/home")},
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
             // Two different outside folders are in the archive, outside and second, yet one reply
             // is scripted. Files in both have to arrive, so the one yes covers the whole list the
             // question showed.
             EXPECT_EQ(ReadTextFile(f.Inst.Path("outside/b.txt")), "crafted payload");
             EXPECT_EQ(ReadTextFile(f.Inst.Path("second/c.txt")), "crafted payload");
         }},
        {"a folder to clear that is a link to another restored folder",
         {{rkEmptyDir, "%COREPATH%\\forms"}, {rkFile, "%COREPATH%\\forms\\a.frm"},
          {rkFile, "%COREPATH%\\db\\main.txt"}},
         [](TRestoreFixture& f) {
             fs::remove_all(f.Core("forms"));
             // The link is relative, so it leads to the db folder beside it. Clearing forms
             // through it would empty db, where main.txt is restored as well, and that is the
             // clash the message names.
             Link("db", f.Core("forms"));
         },
         OrvFormat(msg::ClearedFolderHoldsDestination, "%COREPATH%\\forms", "{CORE}/db", "%COREPATH%\\db\\main.txt")},
        {"a file that is a link into a folder to clear",
         {{rkEmptyDir, "%COREPATH%\\forms"}, {rkFile, "%COREPATH%\\db\\main.txt"}},
         [](TRestoreFixture& f) {
             // Here the link works the other way: the file's content moves into the folder to
             // clear and its old name leads there. Clearing forms would take away the very file
             // the other record is written to.
             fs::rename(f.Core("db/main.txt"), f.Core("forms/other.txt"));
             Link("../forms/other.txt", f.Core("db/main.txt"));
         },
         OrvFormat(msg::ClearedFolderHoldsDestination, "%COREPATH%\\forms", "{CORE}/forms",
                   "%COREPATH%\\db\\main.txt")},
        // A folder to clear takes the links in it away before anything is written there:
        // the names below it are written as the plain names they are, never through a link
        // that stood there (the very state a backup that followed the link leaves).
        {"a link in a folder to clear to a file of that folder",
         {{rkEmptyDir, "%COREPATH%\\forms"}, {rkCreateDir, "%COREPATH%\\forms", faDirectory},
          {rkFile, "%COREPATH%\\forms\\a.frm"}, {rkCreateDir, "%COREPATH%\\forms\\letters", faDirectory},
          {rkFile, "%COREPATH%\\forms\\letters\\alias.frm"}},
         [](TRestoreFixture& f) {
             fs::create_directories(f.Core("forms/letters"));
             // Seen from forms/letters the target is forms/a.frm, which the archive restores too.
             // Followed, the link would bring two records to one file; as forms is cleared first,
             // alias.frm is a name of its own.
             Link("../a.frm", f.Core("forms/letters/alias.frm"));
         },
         "",
         TOutsideRule::Refuse,
         {},
         [](TRestoreFixture& f) {
             EXPECT_FALSE(fs::is_symlink(f.Core("forms/letters/alias.frm")));
             EXPECT_EQ(ReadTextFile(f.Core("forms/letters/alias.frm")), "crafted payload");
             EXPECT_EQ(ReadTextFile(f.Core("forms/a.frm")), "crafted payload");
             EXPECT_FALSE(PathExists(f.Core("forms/new.frm"))); // cleared
         }},
        {"a link in a folder to clear to a file outside, and a folder link to outside",
         {{rkFile, "%COREPATH%\\forms\\out.frm"}, {rkFile, "%COREPATH%\\forms\\outdir\\b.frm"},
          {rkEmptyDir, "%COREPATH%\\forms"}},
         [](TRestoreFixture& f) {
             fs::create_directories(f.Inst.Path("outside"));
             WriteTextFile(f.Inst.Path("outside/victim.txt"), "the user's own file");
             WriteTextFile(f.Inst.Path("outside/b.frm"), "the user's own form");
             // Both links lead out of the installation and no outside folder is allowed, yet the
             // restore is expected to go through: the clear of forms takes the links away, so the
             // names below it are judged as lying in the core. The clear is the last record here,
             // which must make no difference.
             Link(f.Inst.Path("outside/victim.txt"), f.Core("forms/out.frm"));
             Link(f.Inst.Path("outside"), f.Core("forms/outdir"));
         },
         "",
         TOutsideRule::Refuse,
         {},
         [](TRestoreFixture& f) {
             EXPECT_FALSE(fs::is_symlink(f.Core("forms/out.frm")));
             EXPECT_FALSE(fs::is_symlink(f.Core("forms/outdir")));
             // The stored names now hold a real file and a real folder, while the two files the
             // links led to keep their content. Checking one side alone would not tell a replaced
             // link from a followed one.
             EXPECT_EQ(ReadTextFile(f.Core("forms/out.frm")), "crafted payload");
             EXPECT_EQ(ReadTextFile(f.Core("forms/outdir/b.frm")), "crafted payload");
             EXPECT_EQ(ReadTextFile(f.Inst.Path("outside/victim.txt")), "the user's own file");
             EXPECT_EQ(ReadTextFile(f.Inst.Path("outside/b.frm")), "the user's own form");
         }},
        // Below a folder to clear that is itself a link, the names lead where it leads.
        {"a folder to clear that is a link to an allowed folder, with a link in it to a restored file",
         {{rkEmptyDir, "%COREPATH%\\forms"}, {rkFile, "%COREPATH%\\forms\\alias.txt"},
          {rkFile, "%COREPATH%\\db\\main.txt"}},
         [](TRestoreFixture& f) {
             fs::create_directories(f.Inst.Path("outside"));
             fs::remove_all(f.Core("forms"));
             // The folder to clear leads outside, so that place has to be allowed, and in it a
             // second link leads back to a restored file. The clear empties the outside folder,
             // with the second link in it, before anything is written.
             Link(f.Inst.Path("outside"), f.Core("forms"));
             Link(f.Core("db/main.txt"), f.Inst.Path("outside/alias.txt"));
             AllowOutside(f, f.Inst.Path("outside"));
         },
         "",
         TOutsideRule::Refuse,
         {},
         [](TRestoreFixture& f) {
             // Clearing takes the content of the folder behind the link, not the link itself,
             // which must still stand; alias.txt and main.txt then are two separate files.
             EXPECT_TRUE(fs::is_symlink(f.Core("forms")));
             EXPECT_FALSE(fs::is_symlink(f.Inst.Path("outside/alias.txt")));
             EXPECT_EQ(ReadTextFile(f.Inst.Path("outside/alias.txt")), "crafted payload");
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), "crafted payload");
         }},
        {"two records of one name",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\db\\second.txt"},
          {rkFile, "%COREPATH%\\db\\main.txt"}},
         nullptr,
         "The backup file holds two files that restore to {CORE}/db/main.txt (%COREPATH%\\db\\main.txt and "
         "%COREPATH%\\db\\main.txt); nothing was restored"},
        {"a file and a folder to make of one name",
         {{rkFile, "%COREPATH%\\forms\\a.frm"}, {rkCreateDir, "%COREPATH%\\forms\\a.frm", faDirectory}},
         nullptr,
         "The backup file holds a file and a folder that restore to {CORE}/forms/a.frm (%COREPATH%\\forms\\a.frm and "
         "%COREPATH%\\forms\\a.frm); nothing was restored"},
        {"a folder to clear before a file of its name",
         {{rkEmptyDir, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\db\\main.txt"}},
         nullptr,
         "The backup file holds a file and a folder that restore to {CORE}/db/main.txt (%COREPATH%\\db\\main.txt and "
         "%COREPATH%\\db\\main.txt); nothing was restored"},
        {"a file below a new file",
         {{rkFile, "%COREPATH%\\db\\new.txt"}, {rkFile, "%COREPATH%\\db\\new.txt\\inner.txt"}},
         nullptr,
         "The backup file holds %COREPATH%\\db\\new.txt\\inner.txt, which restores below {CORE}/db/new.txt, where it "
         "also restores the file %COREPATH%\\db\\new.txt; nothing was restored"},
        {"a memory table and a file of one name",
         {{rkMemTable, "%COREPATH%\\db\\settings.qmt"}, {rkFile, "%COREPATH%\\db\\settings.qmt"}},
         nullptr,
         "The backup file holds two files that restore to {CORE}/db/settings.qmt (%COREPATH%\\db\\settings.qmt "
         "and %COREPATH%\\db\\settings.qmt); nothing was restored"},
        {"one file under its core name and its full path",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "{CORE}\\db\\\\main.txt"}},
         nullptr,
         "The backup file holds two files that restore to {CORE}/db/main.txt (%COREPATH%\\db\\main.txt and "
         "{CORE}\\db\\\\main.txt); nothing was restored"},
        {"one file under two names through a link",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\alias\\main.txt"}},
         [](TRestoreFixture& f) { Link(f.Core("db"), f.Core("alias")); },
         "The backup file holds two files that restore to {CORE}/db/main.txt (%COREPATH%\\db\\main.txt and "
         "%COREPATH%\\alias\\main.txt); nothing was restored"},
        {"names that differ in letter case only",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\db\\Main.txt"},
          {rkEmptyDir, "%COREPATH%\\forms"}, {rkCreateDir, "%COREPATH%\\forms", faDirectory}},
         nullptr,
         "",
         TOutsideRule::Refuse,
         {},
         [](TRestoreFixture& f) {
             // The two names count as different files, as they do on a case-sensitive file system.
             // In the same archive forms is cleared and made again without files, which is why its
             // a.frm must be gone.
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), "crafted payload");
             EXPECT_EQ(ReadTextFile(f.Core("db/Main.txt")), "crafted payload");
             EXPECT_FALSE(PathExists(f.Core("forms/a.frm")));
         }},
        // The clear of a folder after records below it (an archive can be written so, and a
        // backup whose script names a subfolder before clearing its parent writes it so):
        // the folder is cleared before the first of them, and every file is in place after.
        {"a folder to clear after files below it",
         {{rkFile, "%COREPATH%\\forms\\sub\\b.frm"}, {rkFile, "%COREPATH%\\db\\main.txt"},
          {rkEmptyDir, "%COREPATH%\\forms"}, {rkFile, "%COREPATH%\\forms\\a.frm"},
          {rkCreateDir, "%COREPATH%\\forms\\sub", faDirectory}},
         nullptr,
         "",
         TOutsideRule::Refuse,
         {},
         [](TRestoreFixture& f) {
             // The clear stands third in the archive, after sub\b.frm. Carried out at its own
             // place it would delete the file restored two records earlier; this check would then
             // find nothing to read.
             EXPECT_EQ(ReadTextFile(f.Core("forms/sub/b.frm")), "crafted payload");
             EXPECT_EQ(ReadTextFile(f.Core("forms/a.frm")), "crafted payload");
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), "crafted payload");
             EXPECT_FALSE(PathExists(f.Core("forms/new.frm"))); // cleared
         }},
        {"a \".\" element",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\db\\."}},
         nullptr,
         "The backup file holds the name %COREPATH%\\db\\., which does not give a usable path here; "
         "nothing was restored"},
        {"an element longer than the system allows",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\db\\" + std::string(256, 'x')}},
         nullptr,
         "The backup file holds the name %COREPATH%\\db\\" + std::string(256, 'x') +
             ", which does not give a usable path here; nothing was restored"},
        {"a folder made read-only, then a failure",
         {{rkCreateDir, "%COREPATH%\\db", faDirectory | faReadOnly}, {rkFile, "%COREPATH%\\db\\main.txt"}},
         nullptr,
         "Error renaming {CORE}/db/main.txt",
         TOutsideRule::Refuse,
         {},
         nullptr,
         2}, // move 1 puts the journal under its name
        {"a memory table that does not load",
         {{rkMemTable, "%COREPATH%\\db\\table.qmt"}},
         nullptr,
         "Error validating file %COREPATH%\\db\\table.qmt of backup file {ROOT}/crafted.qkp.\r\nError message:\r\n",
         TOutsideRule::Refuse,
         {},
         nullptr,
         0,
         "",
         nullptr,
         true},
        {"a database backup that does not restore",
         {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkDatabase, "%COREPATH%\\db\\crafted.qdb"}},
         nullptr,
         "Error restoring database %COREPATH%\\db\\crafted.qdb of backup file {ROOT}/crafted.qkp on trial.\r\n"
         "Error message:\r\n",
         TOutsideRule::Refuse,
         {},
         nullptr,
         0,
         "",
         nullptr,
         true},
    };

    // The installation changed while the archive is extracted: links put where the first
    // check saw folders and files lead out of the installation at the moves.
    {
        // The archive needs its file record: the change is set off by the first report of a file
        // being extracted, so an archive with just the folder to clear would never reach it. At
        // that point the folder has already passed the first judgement as a plain one.
        TRow row{"a folder to clear made a link to outside during the extraction",
                 {{rkEmptyDir, "%COREPATH%\\forms"}, {rkFile, "%COREPATH%\\forms\\a.frm"}},
                 [](TRestoreFixture& f) {
                     fs::create_directories(f.Inst.Path("outside/important"));
                     WriteTextFile(f.Inst.Path("outside/important/data.txt"), "the user's own file");
                 },
                 OutsideFor("%COREPATH%\\forms", "{ROOT}/outside/important")};
        // The folder is moved aside since its name has to be free for the link. forms.old stays in
        // the installation and belongs to the snapshot taken after the change, so it is not
        // reported as new.
        row.During = [](TRestoreFixture& f) {
            fs::rename(f.Core("forms"), f.Core("forms.old"));
            Link(f.Inst.Path("outside/important"), f.Core("forms"));
        };
        rows.push_back(row);
    }
    {
        // The same for a single file: its name was judged while it was a plain file in the core
        // and is a link to the outside by the time the moves begin, so the destinations have to be
        // judged once more in between.
        TRow row{"a file made a link to outside during the extraction",
                 {{rkFile, "%COREPATH%\\db\\main.txt"}},
                 [](TRestoreFixture& f) {
                     fs::create_directories(f.Inst.Path("outside"));
                     WriteTextFile(f.Inst.Path("outside/victim.conf"), "the user's own file");
                 },
                 OutsideFor("%COREPATH%\\db\\main.txt", "{ROOT}/outside")};
        row.During = [](TRestoreFixture& f) {
            fs::remove(f.Core("db/main.txt"));
            Link(f.Inst.Path("outside/victim.conf"), f.Core("db/main.txt"));
        };
        rows.push_back(row);
    }
    {
        // Nothing leaves the installation in this row. The link leads to db, and the second look
        // has to find again the clash between a clear and a restored file, not just names that
        // lead outside.
        TRow row{"a folder to clear made a link to another restored folder during the extraction",
                 {{rkEmptyDir, "%COREPATH%\\forms"}, {rkFile, "%COREPATH%\\forms\\a.frm"},
                  {rkFile, "%COREPATH%\\db\\main.txt"}},
                 nullptr,
                 OrvFormat(msg::ClearedFolderHoldsDestination, "%COREPATH%\\forms", "{CORE}/db",
                           "%COREPATH%\\db\\main.txt")};
        row.During = [](TRestoreFixture& f) {
            fs::rename(f.Core("forms"), f.Core("forms.old"));
            Link("db", f.Core("forms"));
        };
        rows.push_back(row);
    }

    {
        // The work folder swapped for a link to a folder outside before its first file is
        // made: nothing of the archive goes there; the restore stops before the moves, its
        // work folder no longer the one it made.
        TRow row{"the work folder swapped for a link during the extraction",
                 {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\db\\second.txt"}},
                 [](TRestoreFixture& f) { fs::create_directories(f.Inst.Path("outside")); },
                 OrvFormat(msg::ChangedDuringRestore, "{CORE}/cache/dbm/corerest",
                           "the folder is gone or was replaced")};
        // The folder goes to a place beside the test root, outside both snapshots, and the row
        // loop removes it afterwards. The link leads to an empty folder, so a single file written
        // through it would be reported as new.
        row.During = [](TRestoreFixture& f) {
            const std::string work = f.WorkFolder() + "/corerest";
            fs::rename(work, f.Inst.Root() + "-moved");
            Link(f.Inst.Path("outside"), work);
        };
        rows.push_back(row);
    }

    {
        // The restore's folder swapped for a link to a folder outside right after it was made,
        // before the extraction: the extraction goes on in the folder made, nothing goes
        // outside, and the restore stops before the moves.
        TRow row{"the restore's folder swapped for a link right after it was made",
                 {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\db\\second.txt"}},
                 [](TRestoreFixture& f) { fs::create_directories(f.Inst.Path("outside")); },
                 OrvFormat(msg::ChangedDuringRestore, "{CORE}/cache/dbm/corerest",
                           "the folder is gone or was replaced")};
        // This report comes before the extraction starts, so the swap meets a folder that was made
        // but holds no extracted file yet. It is matched as the start of the text, like the
        // default one.
        row.DuringAt = msg::VerifyBackupFile;
        row.During = [](TRestoreFixture& f) {
            const std::string work = f.WorkFolder() + "/corerest";
            fs::rename(work, f.Inst.Root() + "-moved");
            Link(f.Inst.Path("outside"), work);
        };
        rows.push_back(row);
    }

    {
        // The work folder swapped for a link to a folder outside right before the restore's
        // folder is made in it: the restore's folder is made in the work folder as it was
        // opened, nothing goes outside, and the restore stops before its journal is made there.
        TRow row{"the work folder swapped for a link before the restore's folder is made",
                 {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\db\\second.txt"}},
                 [](TRestoreFixture& f) { fs::create_directories(f.Inst.Path("outside")); },
                 OrvFormat(msg::ChangedDuringRestore, "{CORE}/cache/dbm", "the folder is gone or was replaced")};
        // With an empty text no status report is waited for; the change hangs on the first folder
        // the platform is asked to make.
        row.DuringAt.clear();
        row.During = [](TRestoreFixture& f) {
            // What is swapped here is the folder that holds the restore's folder, one level higher
            // than in the two rows before, so the message names {CORE}/cache/dbm and not corerest
            // in it.
            fs::rename(f.WorkFolder(), f.Inst.Root() + "-moved");
            Link(f.Inst.Path("outside"), f.WorkFolder());
        };
        rows.push_back(row);
    }

    // Damaged data names the archive, the record and what is wrong with it.
    const std::vector<TRec> twoFiles = {{rkFile, "%COREPATH%\\db\\main.txt"}, {rkFile, "%COREPATH%\\db\\second.txt"}};
    // The claim of 15 bytes is the true length of "crafted payload", so the claim itself is the
    // usual one and the data departs from it: 200000 bytes are far more, the 5 of "short" are
    // fewer.
    for (const auto& [title, data, claimed, reason] : std::vector<std::tuple<const char*, std::string, uint64_t, std::string>>{
             {"data that unpacks to more than it claims", std::string(200000, 'x'), 15,
              "it unpacks to more than the 15 bytes it claims"},
             {"data that unpacks to less than it claims", "short", 15, "it unpacks to 5 bytes, fewer than the 15 it claims"}}) {
        TRow row{title, twoFiles, nullptr,
                 "Backup file is corrupted: {ROOT}/crafted.qkp, stored file %COREPATH%\\db\\second.txt: " + reason};
        // The values are copied into the lambda under their own names, because C++17 does not let
        // a lambda capture structured bindings directly, and the row outlives this pass of the
        // loop.
        row.Tamper = [data = data, claimed = claimed](TRawArchive& a, TRestoreFixture&) {
            a.Records[1] = Repacked(a.Records[1], data, claimed);
        };
        rows.push_back(row);
    }
    {
        TRow row{"a name length of -1", twoFiles, nullptr,
                 "Backup file is corrupted: {ROOT}/crafted.qkp: the record at byte {SECOND} has a name length of -1"};
        // Just the length field changes; the record's bytes stay as they are, so the second record
        // still starts where it did. {SECOND} in the expected text is filled in by the row loop
        // once the sizes of the header and the first record are known.
        row.Tamper = [](TRawArchive& a, TRestoreFixture&) {
            TArchiveFixedPart fixed = FixedOf(a.Records[1]);
            fixed.NameLength = -1;
            SetFixed(a.Records[1], fixed);
        };
        rows.push_back(row);
    }
    {
        TRow row{"a checksum that does not match the data", twoFiles, nullptr,
                 "File %COREPATH%\\db\\second.txt is corrupted: its data does not match its checksum (backup file "
                 "{ROOT}/crafted.qkp)"};
        // Flipping one bit makes the stored checksum differ from the right one whatever its value
        // is. Data and sizes stay intact, and without a password no record list steps in first, so
        // the checksum is the one thing left to find it.
        row.Tamper = [](TRawArchive& a, TRestoreFixture&) {
            TArchiveFixedPart fixed = FixedOf(a.Records[1]);
            fixed.DataCrc ^= 1;
            SetFixed(a.Records[1], fixed);
        };
        rows.push_back(row);
    }

    // Several records damaged: the first of them in the archive is the one named, however
    // the records' data is unpacked.
    const std::vector<TRec> fourFiles = {{rkFile, "%COREPATH%\\db\\main.txt"},
                                         {rkFile, "%COREPATH%\\db\\second.txt"},
                                         {rkFile, "%COREPATH%\\db\\third.txt"},
                                         {rkFile, "%COREPATH%\\db\\fourth.txt"}};
    // Shared by the two rows below, which differ in what else is damaged after second.txt but must
    // end in the same message.
    const std::string secondsChecksum = "File %COREPATH%\\db\\second.txt is corrupted: its data does not match its "
                                        "checksum (backup file {ROOT}/crafted.qkp)";
    auto badChecksum = [](TRawRecord& r) {
        TArchiveFixedPart fixed = FixedOf(r);
        fixed.DataCrc ^= 1;
        SetFixed(r, fixed);
    };
    {
        TRow row{"two records whose data is damaged", fourFiles, nullptr, secondsChecksum};
        // The records at index 1 and 3 are damaged in different ways, so the message also shows
        // which one was reported. Were fourth.txt found first and named, the text would be about
        // its size and not about a checksum.
        row.Tamper = [badChecksum](TRawArchive& a, TRestoreFixture&) {
            badChecksum(a.Records[1]);
            a.Records[3] = Repacked(a.Records[3], std::string(200000, 'x'), 15);
        };
        rows.push_back(row);
    }
    {
        // The third record claims to be a memory table but holds the text payload, which on its
        // own is refused with a validation error. It comes after second.txt, so that error must
        // not overtake the checksum's.
        TRow row{"damaged data before a memory table that is no memory table",
                 {fourFiles[0], fourFiles[1], {rkMemTable, "%COREPATH%\\db\\table.qmt"}, fourFiles[3]},
                 nullptr,
                 secondsChecksum};
        row.Tamper = [badChecksum](TRawArchive& a, TRestoreFixture&) { badChecksum(a.Records[1]); };
        rows.push_back(row);
    }

    // Read-only folders (attribute 17, as archives made on Windows hold them) take their files
    // before they become read-only: with their record before the files (each folder made
    // first), and after them (the folder goes into place with its files in one rename).
    for (const bool recordFirst : {true, false}) {
        // The loop builds the same five records in two orders. With the record first, the folder
        // is made and then has to take its files although it is to end up read-only; with the
        // record last, its files come before anything tells of the attribute.
        const TRec ro{rkCreateDir, "%COREPATH%\\db\\ro", faDirectory | faReadOnly};
        const TRec sub{rkCreateDir, "%COREPATH%\\db\\ro\\sub", faDirectory | faReadOnly};
        const std::vector<TRec> files = {{rkFile, "%COREPATH%\\db\\ro\\a.txt"},
                                         {rkFile, "%COREPATH%\\db\\ro\\b.txt"},
                                         {rkFile, "%COREPATH%\\db\\ro\\sub\\c.txt"}};
        // In the first order sub stands between the files of ro and its own file c.txt; in the
        // second the inner folder comes before the outer one.
        TRow row{recordFirst ? "read-only folders, each record before its files"
                             : "read-only folders, each record after its files",
                 recordFirst ? std::vector<TRec>{ro, files[0], files[1], sub, files[2]}
                             : std::vector<TRec>{files[0], files[1], files[2], sub, ro},
                 nullptr, ""};
        row.After = [](TRestoreFixture& f) {
            for (const char* name : {"db/ro/a.txt", "db/ro/b.txt", "db/ro/sub/c.txt"})
                EXPECT_EQ(ReadTextFile(f.Core(name)), "crafted payload") << name;
            // 0222 are the write bits of owner, group and others; none may be left. The ASSERT
            // leaves this lambda alone, not the test, so the row loop goes on after it.
            for (const char* name : {"db/ro", "db/ro/sub"}) {
                struct stat st {};
                ASSERT_EQ(::lstat(f.Core(name).c_str(), &st), 0) << name;
                EXPECT_EQ(st.st_mode & 0222, 0u) << name;
            }
        };
        rows.push_back(row);
    }
    {
        // The same archive restored again: the folders stand read-only, and the files go in
        // and out of them.
        TRow row{"read-only folders that stand, with their records",
                 {{rkCreateDir, "%COREPATH%\\db\\ro", faDirectory | faReadOnly},
                  {rkFile, "%COREPATH%\\db\\ro\\a.txt"},
                  {rkFile, "%COREPATH%\\db\\ro\\b.txt"}},
                 [](TRestoreFixture& f) {
                     WriteTextFile(f.Core("db/ro/a.txt"), "the earlier a");
                     // The mode is changed after the file is written, since a folder without write
                     // permission would not take a new file from an ordinary user. a.txt is then
                     // replaced and b.txt added, which covers both moving out and moving in.
                     ASSERT_EQ(::chmod(f.Core("db/ro").c_str(), 0555), 0);
                 },
                 ""};
        row.After = [](TRestoreFixture& f) {
            EXPECT_EQ(ReadTextFile(f.Core("db/ro/a.txt")), "crafted payload");
            EXPECT_EQ(ReadTextFile(f.Core("db/ro/b.txt")), "crafted payload");
            struct stat st {};
            ASSERT_EQ(::lstat(f.Core("db/ro").c_str(), &st), 0);
            // The mask drops the file type and keeps all permission bits, so the folder must have
            // exactly its earlier mode again, not merely be without write permission.
            EXPECT_EQ(st.st_mode & 07777, 0555u);
        };
        rows.push_back(row);
    }

    // A password protects the records around the encrypted data too: whatever someone
    // without it changes is refused before anything is written.
    TRow untouched = Protected("a protected archive, untouched", nullptr, "");
    // The counterpart to the rows that follow: the same records and password go through when
    // nothing is changed, so their refusals come from the change each of them makes.
    untouched.After = [](TRestoreFixture& f) {
        EXPECT_EQ(ReadTextFile(f.Core("db/second.txt")), "crafted payload");
        EXPECT_TRUE(PathExists(f.Core("db/made")));
    };
    rows.push_back(untouched);
    {
        // The archive is written with one password and opened with another, and the message has to
        // be about the password and not about a changed archive.
        TRow wrong = Protected("a wrong password", nullptr, "Invalid password for backup file {ROOT}/crafted.qkp");
        wrong.GivenPassword = "not the row secret";
        rows.push_back(wrong);
    }
    rows.push_back(Protected(
        "a plain record added to a protected archive",
        [](TRawArchive& a, TRestoreFixture& f) {
            // Inserted before index 3, so behind second.txt and in front of the record list: it is
            // the fourth record, where the list knows of three.
            a.Records.insert(a.Records.begin() + 3,
                             PlainArchive(f, {{rkFile, "%COREPATH%\\db\\planted.txt"}}).Records[0]);
        },
        ChangedFor("record 4, %COREPATH%\\db\\planted.txt (kind 1), is not in the list")));
    rows.push_back(Protected(
        "a folder to clear added to a protected archive",
        [](TRawArchive& a, TRestoreFixture& f) {
            // Planted at the very front, so that position 1 holds a folder to clear. The message
            // shows both names and both kinds, as the comparison goes position by position and
            // stops at the first that disagrees.
            a.Records.insert(a.Records.begin(), PlainArchive(f, {{rkEmptyDir, "%COREPATH%\\db"}}).Records[0]);
        },
        ChangedFor("record 1 is %COREPATH%\\db (kind 4) where the list has %COREPATH%\\db\\made (kind 5)")));
    // The copy is a genuine encrypted record that opens with the password, so decryption alone
    // would not object to it. Two records for one destination are found earlier, hence the message
    // is the one for duplicates.
    rows.push_back(Protected(
        "an encrypted record added a second time (two records for one place: refused before the list is read)",
        [](TRawArchive& a, TRestoreFixture&) { a.Records.insert(a.Records.begin() + 2, a.Records[1]); },
        OrvFormat(msg::DuplicateStoredName, "{CORE}/db/main.txt", "%COREPATH%\\db\\main.txt",
                  "%COREPATH%\\db\\main.txt")));
    // Index 2 is second.txt. After the removal the record list stands in third place, and the
    // missing record is reported with the number and name it has in that list.
    rows.push_back(Protected(
        "a record removed", [](TRawArchive& a, TRestoreFixture&) { a.Records.erase(a.Records.begin() + 2); },
        ChangedFor("record 3, %COREPATH%\\db\\second.txt (kind 1), is missing")));
    // The encrypted data is left as it was and still opens; what gives the change away is the name
    // kept in the record list.
    rows.push_back(Protected(
        "an encrypted record renamed",
        [](TRawArchive& a, TRestoreFixture&) { a.Records[1] = Renamed(a.Records[1], "%COREPATH%\\db\\other.txt"); },
        ChangedFor("record 2 is %COREPATH%\\db\\other.txt (kind 1) where the list has %COREPATH%\\db\\main.txt "
                   "(kind 1)")));
    // Both records are genuine and whole, so just their order is wrong. The first position that
    // disagrees is the second record, which the message names.
    rows.push_back(Protected(
        "two records swapped", [](TRawArchive& a, TRestoreFixture&) { std::swap(a.Records[1], a.Records[2]); },
        ChangedFor("record 2 is %COREPATH%\\db\\second.txt (kind 1) where the list has %COREPATH%\\db\\main.txt "
                   "(kind 1)")));
    // The date lies in the fixed part outside the encrypted data. Name and kind still agree with
    // the list, so the message can say no more than that the record differs.
    rows.push_back(Protected(
        "a record's date changed",
        [](TRawArchive& a, TRestoreFixture&) {
            TArchiveFixedPart fixed = FixedOf(a.Records[2]);
            fixed.FileDate += 2;
            SetFixed(a.Records[2], fixed);
        },
        ChangedFor("record 3, %COREPATH%\\db\\second.txt (kind 1), differs")));
    // Flips the lowest bit of the byte at offset 20 of the header. The header is no record, so the
    // message carries no record number.
    rows.push_back(Protected(
        "the header's revision changed", [](TRawArchive& a, TRestoreFixture&) { a.Head[16 + 4] ^= 1; },
        ChangedFor("its header differs")));
    // The list is the last record, so pop_back takes it. The remaining records are still
    // encrypted, and the restore must notice the absence instead of treating the list as optional.
    rows.push_back(Protected(
        "the record list removed", [](TRawArchive& a, TRestoreFixture&) { a.Records.pop_back(); },
        ChangedFor("its record list is missing")));
    // Without the list, and with no record admitting to be encrypted, the archive looks like an
    // unprotected one. The password given by the user must still lead to the demand for a list.
    rows.push_back(Protected(
        "the record list removed and every record marked as plain",
        [](TRawArchive& a, TRestoreFixture&) {
            a.Records.pop_back();
            for (auto& r : a.Records) {
                TArchiveFixedPart fixed = FixedOf(r);
                fixed.Crypted = 0;
                SetFixed(r, fixed);
            }
        },
        ChangedFor("its record list is missing")));
    // Everything up to and including the list agrees; the planted record follows it. The list
    // therefore has to be the last record, or what comes behind it would go unchecked.
    rows.push_back(Protected(
        "a plain record after the record list",
        [](TRawArchive& a, TRestoreFixture& f) {
            a.Records.push_back(PlainArchive(f, {{rkFile, "%COREPATH%\\db\\planted.txt"}}).Records[0]);
        },
        ChangedFor("records after the record list")));
    // The second list is a true copy of the first and would agree with the archive as well, but it
    // is still a record behind the list and refused as such.
    rows.push_back(Protected(
        "the record list twice",
        [](TRawArchive& a, TRestoreFixture&) { a.Records.push_back(a.Records.back()); },
        ChangedFor("records after the record list")));
    // PackedSize and the bytes are shortened by the same 20, so the record still ends where the
    // file ends. The cut is then met when the list is opened, and not as a record running past the
    // end.
    rows.push_back(Protected(
        "the record list cut short",
        [](TRawArchive& a, TRestoreFixture&) {
            TRawRecord& list = a.Records.back();
            TArchiveFixedPart fixed = FixedOf(list);
            fixed.PackedSize -= 20;
            SetFixed(list, fixed);
            list.Bytes.resize(list.Bytes.size() - 20);
        },
        "Backup file is corrupted: {ROOT}/crafted.qkp, record list: its encrypted data is cut short"));
    // The key's cost is read before any key is derived: a cost above the writer's never is.
    for (const auto& [title, offset, value] :
         {std::tuple<const char*, int, uint32_t>{"the record list's key passes raised", 16, 4},
          std::tuple<const char*, int, uint32_t>{"the record list's key memory raised", 20, 64 * 1024 + 1}}) {
        // Plain copies of the loop's values, since a structured binding cannot be captured
        // directly in C++17.
        const int at = offset;
        const uint32_t cost = value;
        rows.push_back(Protected(
            title,
            [at, cost](TRawArchive& a, TRestoreFixture&) {
                // The field is found by counting from the record's start: the fixed part, both
                // texts, 16 bytes of prefix and then the offset from the table, 16 for the passes
                // and 20 for the memory.
                TRawRecord& list = a.Records.back();
                TArchiveFixedPart fixed = FixedOf(list);
                // The packed data: prefix (16 bytes), then the crypt header.
                size_t c = size_t(TArchiveFixedPart::Size + fixed.NameLength + fixed.CommentLength + 16 + at);
                // Lowest byte first, as elsewhere in the archive: 65537, one above 64 * 1024,
                // becomes the bytes 1, 0, 1, 0, and 4 becomes 4, 0, 0, 0.
                for (int i = 0; i < 4; ++i) list.Bytes[c + size_t(i)] = char((cost >> (8 * i)) & 0xFF);
            },
            "Backup file is corrupted: {ROOT}/crafted.qkp, record list: its key settings are out of range"));
    }
    {
        // An archive without a password that carries a record list nobody encrypted.
        TRow row{"an unprotected record list in an archive without a password", ProtectedRecords, nullptr,
                 ChangedFor("its record list is not protected")};
        row.Tamper = [](TRawArchive& a, TRestoreFixture&) {
            // Made by hand, because the writer is given no password in this row. Bytes first gets
            // the size of a fixed part, as SetFixed overwrites existing bytes; the record ends
            // there, with no text and no data behind it.
            TRawRecord list;
            list.Kind = rkManifest;
            list.Bytes.assign(TArchiveFixedPart::Size, '\0');
            TArchiveFixedPart fixed;
            fixed.RecordKind = rkManifest;
            SetFixed(list, fixed);
            a.Records.push_back(list);
        };
        rows.push_back(row);
    }

    // Settings of the process that a row changes, the outside rule and the platform, are put back
    // right after its restore and before the first check that can leave the test.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Title);
        // A new installation for every row, so what one restore wrote or a Prepare changed cannot
        // reach the next.
        TRestoreFixture f;
        f.ChangeInstallation();
        // Runs on the changed installation and before the snapshot, so the links and files it
        // makes count as part of what must stay as it was. It also comes before the settings path
        // is asked for below.
        if (row.Prepare) row.Prepare(f);
        std::map<std::string, std::string> vars = {
            {"{ROOT}", f.Inst.Root()}, {"{PID}", pid}, {"{CORE}", f.Inst.Core()}, {"{INI}", SettingsFilePath()}};
        // A row that sets no GivenPassword uses the one the archive was written with. When both
        // are empty, neither the check tool nor the restore is given a password.
        const std::string given = row.GivenPassword.empty() ? row.Password : row.GivenPassword;

        TMainSectionParams main;
        main.OutFile = f.Inst.Path("crafted.qkp");
        WriteArchiveHeader(main, TConfigInfoRecord{});
        TSectionParams section;
        section.PackLevel = plFast;
        WriteTextFile(f.Inst.Path("payload.txt"), "crafted payload");
        for (const auto& r : row.Records) {
            // The placeholders are replaced before the record is written, so the archive holds the
            // real path of this row's test root. The names are passed on as they are, with no
            // attempt to tidy them, since odd forms of a path are what many rows are about.
            std::string name = Replaced(r.Name, vars);
            if (r.Kind == rkEmptyDir || r.Kind == rkCreateDir) {
                AddDirRecord(name, main.OutFile, r.Kind, r.Attr, 0);
            } else {
                TArchiveFixedPart fixed;
                fixed.RecordKind = r.Kind;
                // The row's password goes to the records that carry data. AddDirRecord is given
                // none, so for the folders in a protected archive the record list is what covers
                // them.
                AddFileToArchive(f.Inst.Path("payload.txt"), name, fixed, TDbExtra{}, main, section, row.Password,
                                 nullptr);
            }
        }
        FinishArchive(main);
        if (row.Tamper) {
            // The archive is complete and closed at this point, so the change is made to what a
            // user would really hold, and WriteRaw then replaces the whole file.
            TRawArchive raw = ReadRaw(main.OutFile);
            row.Tamper(raw, f);
            WriteRaw(main.OutFile, raw);
            if (raw.Records.size() > 1)
                vars["{SECOND}"] = std::to_string(raw.Head.size() + raw.Records[0].Bytes.size());
        }

        // Taken after the last file the test itself makes, the payload and the archive included,
        // so both appear in the two snapshots alike. It also comes before the check tool, whose
        // run is thereby covered for the refused rows.
        auto before = TreeState(f.Inst.Root(), f.WorkFolder());
        // The check tool refuses what a batch restore refuses, and writes nothing here.
        if (row.Rule == TOutsideRule::Refuse) {
            // The tool gets the password through the environment. It is removed directly after, so
            // the restore below can get it just through its callback and no later row inherits it.
            if (!given.empty()) setenv("ORVNDBM_PASSWORD", given.c_str(), 1);
            auto qkp = TTestInstall::RunProgram(Qkp(), {"test", main.OutFile});
            unsetenv("ORVNDBM_PASSWORD");
            // A failing move and a change made meanwhile belong to the restore alone; the tool
            // reads the archive as it is and finds nothing to object to, so such rows expect
            // success from it although they expect an error later.
            if (row.Expected.empty() || row.FailMove || row.During) {
                EXPECT_EQ(qkp.ExitCode, 0) << qkp.Stdout << qkp.Stderr;
            } else {
                EXPECT_EQ(qkp.ExitCode, 1) << qkp.Stdout << qkp.Stderr;
                // The expected text goes through PrintableText to have the form in which the tool
                // prints it, and is looked for anywhere in the output, which may say more.
                EXPECT_NE(qkp.Stdout.find(PrintableText(Replaced(row.Expected, vars))), std::string::npos)
                    << qkp.Stdout;
            }
        }
        // A folder of this name could be left from an earlier process with the same number. It
        // would not be the restore's doing, so the check further down is made just when the name
        // was free before.
        const bool tmpExisted = PathExists("/tmp/orvndbm-crafted-" + pid);
        TScriptedUI ui;
        ui.Answers = row.Answers;
        SetOutsideRule(row.Rule);
        // The wrapper passes the work on to the real platform and adds two things the rows use:
        // failing a chosen move, and a call on each operation. The old platform is kept so that it
        // can be put back.
        TFaultPlatform fault(Platform());
        TPlatform* old = SetPlatform(&fault);
        // Counts moves from 1, so 0 can stand for no failure. With 2 the first move succeeds and
        // the second fails with EIO, when there already is something to roll back.
        if (row.FailMove) fault.FailAt(TFaultPlatform::Move, row.FailMove, EIO);
        TPasswordRequestEvent password = nullptr;
        if (!given.empty())
            password = [&given](std::string& pw, bool& proceed) {
                pw = given;
                proceed = true;
            };
        bool during = false;
        TStatusEvent onStatus = nullptr;
        // Makes the change and takes the snapshot anew: the refusal has to leave the installation
        // as the change left it, so the earlier snapshot no longer serves. The flag keeps it to
        // one run, though reports and operations keep coming.
        auto runDuring = [&] {
            during = true;
            row.During(f);
            // The work folder's content is the restore's own and goes in any case.
            before = TreeState(f.Inst.Root(), f.WorkFolder());
            // In the middle of a restore its work folder stands and may hold files, and all of it
            // is gone at the end. Left in the snapshot, these entries would be reported as gone.
            // The test on the start of the path also drops a link that took the folder's place.
            const std::string work = f.WorkFolder() + "/corerest";
            for (auto it = before.begin(); it != before.end();)
                it = it->first.rfind(work, 0) == 0 ? before.erase(it) : std::next(it);
        };
        // Two ways to the same change: a row with an empty DuringAt hooks the platform's folder
        // making, the others listen to the status texts. Without a During neither is set.
        if (row.During && row.DuringAt.empty())
            fault.OnOperation = [&](TFaultPlatform::TKind kind, int) {
                if (!during && kind == TFaultPlatform::CreateDir) runDuring();
            };
        else if (row.During)
            onStatus = [&](bool, bool&, const std::string& text, bool) {
                if (!during && text.rfind(row.DuringAt, 0) == 0) runDuring();
            };
        // ErrorOf turns a refusal into its message, so the steps that put things back below run in
        // either case. An empty string means the restore went through.
        std::string error = ErrorOf([&] {
            RestoreBackup(main.OutFile, 0, nullptr, onStatus, password, nullptr, true, true, -1, -1, false, false);
        });
        SetPlatform(old);
        SetOutsideRule(TOutsideRule::Refuse);
        // Guards the row itself: if the report or operation it waits for no longer came, the
        // restore would run undisturbed and the row would not show what it is for.
        if (row.During) EXPECT_TRUE(during) << "the change during the extraction was never made";
        std::error_code ignored; // where a row moved the work folder, beside the test's root
        // Just a few rows make this folder. The form with an error code does not throw, so
        // cleaning up cannot end the test.
        fs::remove_all(f.Inst.Root() + "-moved", ignored);

        if (row.Rule == TOutsideRule::Ask) {
            // A failed ASSERT leaves the whole test, with the rows after it; going on would read a
            // question that was not asked. The question must hold the folder at the end of a line,
            // in its real form.
            ASSERT_EQ(ui.Questions.size(), 1u) << "asked once";
            EXPECT_NE(ui.Questions[0].find(f.Inst.Path("outside") + "\r\n"), std::string::npos) << ui.Questions[0];
        }
        // Holds for every outcome, whether the restore went through, was refused or was rolled
        // back, and also where a row put a link in the folder's place.
        EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
        if (!tmpExisted) EXPECT_FALSE(PathExists("/tmp/orvndbm-crafted-" + pid));
        // A restore that went through is meant to change the tree, so the snapshot is not compared
        // and After alone judges the result.
        if (row.Expected.empty()) {
            EXPECT_EQ(error, "");
            if (row.After) row.After(f);
            continue;
        }
        // Replaced here a second time from the same table, because {SECOND} is known just after
        // the archive was tampered with.
        const std::string expected = Replaced(row.Expected, vars);
        // Where the end of the message depends on the system or on a temporary name, the start
        // alone is compared. Everywhere else the text has to match to the last character, the
        // folder and the record it names included.
        if (row.FailMove || row.Prefix) EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
        else EXPECT_EQ(error, expected);
        const auto after = TreeState(f.Inst.Root(), f.WorkFolder());
        // Compares content, modes, times and link targets in one go. A refusal that first wrote
        // and then undid its work would still fail here by a changed folder time.
        EXPECT_EQ(after, before) << Differences(before, after);
    }
}

// The destinations' resolution of links, which resolves each folder once, leads where
// ResolveLinks leads for every kind of name: in a plain folder, through a folder link, a
// last part that is a link (to a file, a folder, nowhere, itself), a missing last part or
// folder, a file standing as a folder, and a folder changed into a link after its first
// name was judged (seen by the next look, not by the same one).
TEST(RestoreDestinations, ResolveLeadsWhereResolveLinksLeads) {
    // Expected values come from the platform's ResolveLinks on the same tree and are not spelled
    // out, so the test holds wherever the test root lies, even if a link stands on the way to it.
    TTestInstall inst;
    TPlatform& p = Platform();
    const std::string core = inst.Core();
    fs::create_directories(core + "/db/sub");
    fs::create_directories(inst.Path("outside/deep"));
    WriteTextFile(core + "/db/main.txt", "m");
    WriteTextFile(inst.Path("outside/o.txt"), "o");
    Link(inst.Path("outside"), core + "/db/out");
    Link(inst.Path("outside/o.txt"), core + "/db/tofile");
    Link(inst.Path("outside/deep"), core + "/db/todir");
    Link(inst.Path("nowhere"), core + "/db/dangling");
    // A link to itself has no end to reach, so both sides must give up on it in the same way, and
    // likewise for db/loop/x below it.
    Link(core + "/db/loop", core + "/db/loop");
    // The order brings names of one folder several times, db above all, so most answers can build
    // on a folder resolved for an earlier name. db/out and db/todir occur both as the last part
    // and as a folder on the way, two cases a remembered result could mix up.
    const std::vector<std::string> names = {
        "db/main.txt", "db/sub",         "db/missing.txt", "db/nofolder/x.txt", "db/out/o.txt",
        "db/out/deep", "db/out/new.txt", "db/tofile",      "db/todir",          "db/todir/x.txt",
        "db/dangling", "db/dangling/x",  "db/loop",        "db/loop/x",         "db/main.txt/x",
        "db",          "db/out",
    };
    TRestoreDestinations once(core);
    // The second pass asks the same object again, when each folder has been met before. A
    // remembered result that differs from the first answer would show up here.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            const std::string path = core + "/" + name;
            EXPECT_EQ(once.Resolve(path), p.ResolveLinks(path));
        }
    }
    // A folder that becomes a link after its first name was judged: a fresh look follows it.
    fs::rename(core + "/db/sub", core + "/db/sub-was");
    Link(inst.Path("outside"), core + "/db/sub");
    // A second object starts without anything remembered, which is what a repeated judgement
    // during a restore needs in order to notice the change.
    TRestoreDestinations fresh(core);
    // Compared with the place the link leads to, and then with ResolveLinks on the same name. The
    // first shows that the link was really followed; the second alone could also agree if neither
    // side followed it.
    EXPECT_EQ(fresh.Resolve(core + "/db/sub/o.txt"), p.ResolveLinks(inst.Path("outside/o.txt")));
    EXPECT_EQ(fresh.Resolve(core + "/db/sub/o.txt"), p.ResolveLinks(core + "/db/sub/o.txt"));
}
