#include "core/TRollbackJournal.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "core/THeldPlaces.h"
#include "core/TInstallState.h"
#include "core/TOVFileStream.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <sodium.h>

// Journal file: records one after another, each
//   <tag> ' ' <keyed tag, 32 hex digits> ' ' <body length> ':' <body> '\n'
// tag "H": header, body "<version> <n>:<operation> <n>:<cleanup folder> <n>:<outside
//   folders, one per line>" (first record; version 3: every object the operation leaves
//   at a set-aside's place is recorded, 2: not so, the put-back replaces what stands; the file starts life under "<name>.new" and is renamed once the header is
//   durable, so a journal never has a torn header);
// tag "E": entry, body "<op> <attr> <date> <n>:<real name> <n>:<temp name>", and
//   " <n>:<identity>" when the entry carries the identity of the object it acts on (op:
//   the rb* operations of TRestoreScript.h; rbFolderMode, 6, came later within version 3);
// tag "X": the last entry's action did not happen, body "<number of entries before it>";
// tag "I": identity of what a created entry made, body "<entry index> <n>:<identity>";
// tag "W": the identity an entry carries is void, body "<entry index>";
// tag "U": an entry has been undone, body "<entry index>";
// tag "B": identities recorded without a birth time (by an earlier version) name nothing
//   born after this time, body "<seconds since 1970> <nanoseconds>" (written by the first
//   recovery);
// tag "C": the operation is complete, empty body.
// The keyed tag of a record is BLAKE2b-128 under the installation's journal key over the
// journal's resolved folder and name, the previous record's tag, the record's letter and
// body: records cannot be forged, reordered or carried over from another journal.
// Texts carry their length, so names may hold any byte. docs/rollback-journal.md has the
// whole layout.

namespace {

const size_t MaxBody = 1 << 20;
// Room kept per entry for the records that may follow its own (an identity with its birth
// time, a withdrawal, the mark that it was undone: under 200 bytes), for the journal's last
// records, and what a record adds to its body at most (tag, keyed tag, length, spaces).
constexpr int64_t RoomPerEntry = 384;
// ... and, at a recovery, per entry left to undo: its mark, and an identity handed over.
constexpr int64_t RoomToUndo = 192;
constexpr int64_t RoomForTheEnd = 4096;
constexpr int64_t RecordFrame = 64;
// The reservation grows by this much at least.
constexpr int64_t RoomStep = 64 << 10;
const size_t KeySize = 32;
const size_t TagHexSize = 32;

// A text with its length before it, appended to text.
void AppendCounted(std::string& text, const std::string& s) {
    text += std::to_string(s.size());
    text += ':';
    text += s;
}
std::string Counted(const std::string& s) {
    std::string text;
    AppendCounted(text, s);
    return text;
}

// A small reader over a record body or the whole file.
struct TCursor {
    const std::string& Text;
    size_t Pos = 0;
    bool Ok = true;

    bool Char(char c) {
        if (Ok && Pos < Text.size() && Text[Pos] == c) {
            ++Pos;
            return true;
        }
        Ok = false;
        return false;
    }
    int64_t Number() {
        size_t start = Pos;
        if (Pos < Text.size() && Text[Pos] == '-') ++Pos;
        while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9' && Pos - start < 18) ++Pos;
        auto v = ParseInteger(Text.substr(start, Pos - start));
        if (!v) Ok = false;
        return v.value_or(0);
    }
    std::string Bytes(size_t n) {
        if (!Ok || Text.size() - Pos < n) {
            Ok = false;
            return std::string();
        }
        std::string r = Text.substr(Pos, n);
        Pos += n;
        return r;
    }
    std::string CountedText() {
        int64_t n = Number();
        Char(':');
        if (n < 0 || size_t(n) > MaxBody) Ok = false;
        return Ok ? Bytes(size_t(n)) : std::string();
    }
    bool AtEnd() const { return Ok && Pos == Text.size(); }
};

void Status(const TStatusEvent& onStatus, const std::string& text) {
    if (!onStatus) return;
    bool abort = false; // a rollback cannot be aborted
    onStatus(false, abort, text, false);
}

std::string JournalKeyFile() { return GetPathRelativeTo(ExtractFileDir(Platform().RegistryFile()), "journal.key"); }

std::string JournalKey() {
    std::string key, file = JournalKeyFile();
    if (!Platform().ReadOrCreateKeyFile(file, KeySize, key))
        throw EOrvError(OrvFormat(msg::JournalKeyError, file, SystemErrorText(Platform().LastError())));
    return key;
}

// What every tag of a journal is bound to: where it lies (resolved) and its name.
std::string JournalContext(const std::string& folderReal, const std::string& name) {
    return "orvndbm rollback journal\n" + folderReal + '\0' + name + '\0';
}

// The path through the process's handle of a held folder, for the calls that take a path.
std::string HandlePath(const THeldFolder& folder) { return "/proc/self/fd/" + std::to_string(folder.Handle()); }

// A held folder's path with its links resolved, where it lies now; raises where it cannot be
// told (a journal's tags would not check out).
std::string RealPathOf(const THeldFolder& folder) {
    const std::string real = Platform().ResolveLinks(HandlePath(folder));
    if (real.empty())
        throw EOrvError(OrvFormat(msg::ErrorOpeningFile, folder.Path(), SystemErrorText(Platform().LastError())));
    return real;
}

bool SyncHeld(const THeldFolder& folder) { return Platform().SyncDirectory(HandlePath(folder)); }

// The part of path below root; empty when it does not lie there.
std::string PartBelow(const std::string& path, const std::string& root) {
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0) return std::string();
    if (root == "/") return path.substr(1);
    return path[root.size()] == '/' ? path.substr(root.size() + 1) : std::string();
}

std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The work folder (or another folder of the installation), opened once: beneath the held core
// where it lies there, so that a folder on the way swapped for a link that leads out of the
// core is never passed through. Only a link that leads out of the core at the open (the work
// folder moved to a bigger disk, whose link the start has checked to be the user's own) is
// followed as it leads then.
THeldFolder HoldWorkFolder(const std::string& path) {
    TPlatform& p = Platform();
    const std::string folder = Trimmed(path);
    // The run's own work folder is the one its start holds, whatever its path leads to now.
    if (const THeldFolder* run = RunWorkFolder(); run && run->IsOpen() && Trimmed(run->Path()) == folder)
        return THeldFolder(p.OpenBeneath(run->Handle(), ".", true), run->Path());
    const std::string core = Trimmed(GetCorePath());
    const std::string below = PartBelow(folder, core);
    if (!below.empty()) {
        const THeldFolder held(core);
        THeldFolder work = held.IsOpen() ? held.OpenFolder(below) : THeldFolder();
        if (work.IsOpen() || (held.IsOpen() && p.LastError() != EXDEV)) return work;
    }
    // A work folder linked out of the core counts only while it holds the lock this run holds.
    THeldFolder work(folder);
    const std::string& lock = InstallationLockIdentity();
    if (work.IsOpen() && !lock.empty()) {
        const auto look = work.Look(InstallationLockName);
        if (!look || look->Identity != lock) {
            p.SetLastError(ESTALE);
            return THeldFolder();
        }
    }
    return work;
}

// One part of what a tag covers, with its length before it.
void AddTagPart(crypto_generichash_state& st, const char* data, size_t size) {
    char length[24];
    char* end = std::to_chars(length, length + sizeof length - 1, size).ptr;
    *end++ = ':';
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(length), size_t(end - length));
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(data), size);
}

std::string KeyedTag(const std::string& key, const std::string& context, const std::string& chain, char tag,
                     const std::string& body) {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    unsigned char out[TagHexSize / 2];
    // Every tag of a journal starts with the same key and context: their state is kept.
    thread_local struct {
        bool Valid = false;
        std::string Key, Context;
        crypto_generichash_state State;
    } start;
    if (!start.Valid || start.Key != key || start.Context != context) {
        crypto_generichash_init(&start.State, reinterpret_cast<const unsigned char*>(key.data()), key.size(), sizeof out);
        AddTagPart(start.State, context.data(), context.size());
        start.Key = key;
        start.Context = context;
        start.Valid = true;
    }
    crypto_generichash_state st = start.State;
    AddTagPart(st, chain.data(), chain.size());
    AddTagPart(st, &tag, 1);
    AddTagPart(st, body.data(), body.size());
    crypto_generichash_final(&st, out, sizeof out);
    sodium_memzero(&st, sizeof st);
    char hex[TagHexSize + 1];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    return std::string(hex, TagHexSize);
}

// A name beneath a folder held open, and its path (for messages and the reads by path).
struct TAt {
    const THeldFolder& In;
    std::string Name, Path;
    TAt Below(const std::string& n) const { return {In, Name + "/" + n, Path + "/" + n}; }
    std::optional<TPlatform::TLook> Look() const { return In.Look(Name); }
    bool IsFolder() const {
        const auto look = Look();
        return look && look->Kind == TPlatform::TLook::Folder;
    }
};

// A regular file at a held name, opened to read through no link; null where none is there.
std::unique_ptr<TOVFileStream> OpenToRead(const TAt& at, int64_t& size) {
    TPlatform& p = Platform();
    const THeldFolder file(p.OpenBeneath(at.In.Handle(), at.Name, false), at.Path);
    const auto look = file.IsOpen() ? p.LookAt(file.Handle()) : std::nullopt;
    if (!look || look->Kind != TPlatform::TLook::File) return nullptr;
    auto in = std::make_unique<TOVFileStream>(at.Path, fmOpenRead, file.Handle());
    size = in->Size();
    return in;
}

// Whether two regular files hold the same bytes, both reached beneath their held folders.
bool SameContent(const TAt& a, const TAt& b) {
    try {
        int64_t sizeA = -1, sizeB = -1;
        const auto fa = OpenToRead(a, sizeA);
        const auto fb = fa ? OpenToRead(b, sizeB) : nullptr;
        if (!fb || sizeA != sizeB) return false;
        std::string ba(1 << 16, '\0'), bb(1 << 16, '\0');
        for (int64_t left = sizeA; left > 0;) {
            int64_t n = std::min<int64_t>(left, int64_t(ba.size()));
            fa->ReadExact(ba.data(), n);
            fb->ReadExact(bb.data(), n);
            if (ba.compare(0, size_t(n), bb, 0, size_t(n)) != 0) return false;
            left -= n;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void SetAttributesOrRaise(const TAt& at, uint32_t attributes) {
    if (!at.In.SetAttributes(at.Name, attributes))
        throw EOrvError(OrvFormat(msg::ErrorAttributesRollback, at.Path, SystemErrorText(Platform().LastError())));
}

bool IsRealDir(const std::string& path) {
    return Platform().DirectoryExists(path) && !Platform().IsSymbolicLink(path);
}

// A read-only folder made writable for its owner while entries go into or out of it, its
// mode put back afterwards (a folder gone by then has none to get back).
class TWritableWhile {
public:
    explicit TWritableWhile(const std::string& path) : FPath(path) {
        TPlatform& p = Platform();
        if (!IsRealDir(path)) return;
        FBefore = p.GetPermissions(path);
        if (!FBefore || (FBefore->Mode & 0200)) {
            FBefore.reset();
            return;
        }
        TPlatform::TPermissions writable = *FBefore;
        writable.Mode |= 0200;
        if (!p.SetPermissions(path, writable)) FBefore.reset();
    }
    ~TWritableWhile() {
        if (FBefore && IsRealDir(FPath)) Platform().SetPermissions(FPath, *FBefore);
    }
    // The folder gets these permission bits at the end instead of those it had.
    void EndWith(uint32_t mode) {
        if (!FBefore) FBefore = Platform().GetPermissions(FPath);
        if (FBefore) FBefore->Mode = mode & 07777;
    }
    TWritableWhile(const TWritableWhile&) = delete;
    TWritableWhile& operator=(const TWritableWhile&) = delete;

private:
    std::string FPath;
    std::optional<TPlatform::TPermissions> FBefore;
};

// Deletes what stands at a name beneath a held folder, a folder with everything in it, each
// part reached beneath it without following a link (a link goes as a link); true when
// nothing is left there.
bool DeleteBeneath(const THeldFolder& in, const std::string& name) {
    TPlatform& p = Platform();
    const auto look = in.Look(name);
    if (!look) return p.LastError() == ENOENT;
    if (look->Kind == TPlatform::TLook::Folder) {
        in.SetAttributes(name, 0);
        THeldFolder folder(p.OpenBeneath(in.Handle(), name, false), in.PathOf(name));
        const auto now = folder.IsOpen() ? p.LookAt(folder.Handle()) : std::nullopt;
        std::vector<std::string> names;
        if (!now || now->Kind != TPlatform::TLook::Folder || !folder.List(".", names)) return false;
        for (const auto& n : names)
            if (!DeleteBeneath(folder, n)) return false;
    }
    return in.Remove(name);
}

// Puts a folder set aside back where part of it still stands (a move to another file
// system that stopped half-way, or a folder someone made there since): what is missing
// moves back, and a file standing in both places with the same bytes loses only its
// set-aside duplicate. replace: a file that differs is replaced by the one set aside (the
// rule of older journals); otherwise it stays, and so does its set-aside counterpart.
// Nothing is deleted that is the only copy of a file. Returns whether everything went
// back (the set-aside folder is then gone); otherwise the set-aside folder keeps what
// could not, each logged with both paths, the first also in blocked (where it stands, where
// it is kept). Both are reached beneath their held folders.
bool MergeBack(const TAt& aside, const TAt& real, bool replace, std::pair<std::string, std::string>& blocked) {
    TPlatform& p = Platform();
    // The folder's own times came with the copy; taking entries out of it and merging them
    // in changes them. A folder that only loses duplicates keeps its own.
    const auto look = aside.Look();
    // Below the folder set aside, a read-only folder of its (copied with its mode, what is
    // left of it where it stood too) gives and takes entries only while writable.
    const auto asideMode = p.GetPermissions(aside.Path);
    TWritableWhile fromAside(aside.Path), intoReal(real.Path);
    bool merged = false, whole = true;
    std::vector<std::string> names;
    if (!aside.In.List(aside.Name, names))
        throw EOrvError(OrvFormat(msg::ErrorRenamingDirRollback, aside.Path, real.Path, SystemErrorText(p.LastError())));
    for (const auto& n : names) {
        const TAt a = aside.Below(n), r = real.Below(n);
        const auto standing = r.Look();
        if (!standing) {
            merged = true;
            // A read-only folder moves into another only while writable (its own ".."
            // changes), and is read-only again once there, or where it stays.
            const auto mode = a.IsFolder() ? p.GetPermissions(a.Path) : std::nullopt;
            const bool readOnly = mode && !(mode->Mode & 0200);
            if (readOnly)
                a.In.SetPermissions(a.Name, TPlatform::TPermissions{mode->Mode | 0200, mode->Owner, mode->Group});
            // Never over what appears at the name meanwhile; between file systems as it went.
            const bool moved = a.In.Move(a.Name, r.In, r.Name, false, false);
            const int err = moved ? 0 : p.LastError();
            if (readOnly) (moved ? r : a).In.SetPermissions((moved ? r : a).Name, *mode);
            if (moved) continue;
            if (err == EEXIST && !replace) {
                WriteLog(OrvFormat("rollback: %s appeared where %s goes back; both stay", r.Path, a.Path));
                if (whole && blocked.first.empty()) blocked = {r.Path, a.Path};
                whole = false;
                continue;
            }
            RaiseMoveError(msg::ErrorRenamingRollback, a.Path, r.Path, err);
        } else if (a.IsFolder() && standing->Kind == TPlatform::TLook::Folder) {
            whole = MergeBack(a, r, replace, blocked) && whole;
        } else if (SameContent(a, r)) {
            WriteLog(OrvFormat("rollback: %s is still in place; deleting its copy %s", r.Path, a.Path));
            if (!a.In.Remove(a.Name))
                throw EOrvError(OrvFormat(msg::ErrorDeletingFileRollback, a.Path, SystemErrorText(p.LastError())));
        } else if (!replace) {
            WriteLog(OrvFormat("rollback: %s stands where %s goes back and was not made by this operation; both stay",
                               r.Path, a.Path));
            if (blocked.first.empty()) blocked = {r.Path, a.Path};
            whole = false;
        } else {
            WriteLog(OrvFormat("rollback: replacing %s with %s", r.Path, a.Path));
            merged = true;
            if (standing->Kind == TPlatform::TLook::Folder) {
                r.In.SetAttributes(r.Name, 0);
                if (!DeleteBeneath(r.In, r.Name)) throw EOrvError(OrvFormat(msg::ErrorDeletingDirRollback, r.Path));
            }
            // A link is replaced as it is; its target is not touched.
            r.In.SetAttributes(r.Name, 0);
            if (!a.In.Move(a.Name, r.In, r.Name, true, false))
                RaiseMoveError(msg::ErrorRenamingRollback, a.Path, r.Path, p.LastError());
        }
    }
    if (merged && look) real.In.SetTimes(real.Name, look->Times);
    if (!whole) return false;
    if (!aside.In.Remove(aside.Name))
        throw EOrvError(OrvFormat(msg::ErrorDeletingDirRollback, aside.Path) + ". " + SystemErrorText(p.LastError()));
    // A read-only folder is so again where it stood (the removal of a move between file
    // systems that stopped had made it writable).
    if (asideMode && !(asideMode->Mode & 0200)) intoReal.EndWith(asideMode->Mode);
    return true;
}

// True when the folder holds nothing but (possibly nested) empty folders.
bool HoldsOnlyFolders(const TAt& at) {
    std::vector<std::string> names;
    if (!at.IsFolder() || !at.In.List(at.Name, names)) return false;
    for (const auto& n : names)
        if (!HoldsOnlyFolders(at.Below(n))) return false;
    return true;
}

} // namespace

TRollbackJournal::TRollbackJournal() = default;

TRollbackJournal::TRollbackJournal(const std::string& folder, const std::string& operation,
                                   const std::string& cleanupFolder, const std::vector<std::string>& outsideFolders)
    : FOperation(operation), FCleanupFolder(cleanupFolder), FOutsideFolders(outsideFolders) {
    std::string outside;
    for (const auto& f : outsideFolders) outside += (outside.empty() ? "" : "\n") + f;
    TPlatform& p = Platform();
    // The file is made, renamed and written only through the folder held here: a name or
    // folder swapped for a link since is never written through.
    FFolder = HoldWorkFolder(folder);
    for (int n = 0;; ++n) {
        FName = operation + "-" + std::to_string(n) + ".journal";
        if (!FFolder.IsOpen() || (!FFolder.Look(FName) && !FFolder.Look(FName + ".new"))) break;
    }
    FPath = GetPathRelativeTo(folder, FName);
    const std::string fresh = FName + ".new", freshPath = FPath + ".new";
    if (!FFolder.IsOpen())
        throw EOrvError(OrvFormat(msg::ErrorCreatingFile, freshPath, SystemErrorText(p.LastError())));
    FKey = JournalKey();
    FContext = JournalContext(RealPathOf(FFolder), FName);
    // The header becomes durable under a name the recovery does not replay, and only then
    // takes the journal's name: a journal on disk always starts with a whole header. The
    // handle made here (held exclusively) is the one every later record goes through.
    FFile = std::make_unique<TOVFileStream>(FFolder.Handle(), fresh, freshPath, true);
    try {
        WriteRecord('H', std::to_string(FVersion) + " " + Counted(operation) + " " + Counted(cleanupFolder) + " " + Counted(outside));
    } catch (...) {
        FFile.reset();
        FFolder.Remove(fresh);
        throw;
    }
    if (!FFolder.Rename(fresh, FFolder, FName, TPlatform::TRenameMode::NoReplace)) {
        int err = p.LastError();
        FFile.reset();
        FFolder.Remove(fresh);
        RaiseMoveError(msg::ErrorRenamingFile, freshPath, FPath, err);
    }
    SyncHeld(FFolder);
    FEnd = -1;
    FRoomNeeded = FFile->Size() + RoomForTheEnd;
    try {
        KeepRoom(0, 0, 0);
    } catch (...) {
        // No room even for the journal's last records: the operation cannot begin, and its
        // journal, which records nothing yet, goes.
        FFile.reset();
        FFolder.Remove(FName);
        throw;
    }
}

void TRollbackJournal::KeepRoom(int64_t bodyBytes, size_t records, size_t entries) {
    if (!FFile) return;
    const int64_t needed = FRoomNeeded + bodyBytes + int64_t(records) * RecordFrame + int64_t(entries) * RoomPerEntry;
    if (needed > FRoom) {
        TPlatform& p = Platform();
        const int64_t room = std::max(needed, FRoom + RoomStep);
        if (!p.ReserveFileSpace(FFile->Handle(), room))
            throw EOrvError(OrvFormat(msg::ErrorWritingFile, FPath, SystemErrorText(p.LastError())));
        FRoom = room;
    }
    FRoomNeeded = needed;
}

bool TRollbackJournal::RetakeRoom() {
    return !FFile || FRoom <= 0 || Platform().ReserveFileSpace(FFile->Handle(), FRoom);
}

TRollbackJournal::~TRollbackJournal() = default;

void TRollbackJournal::WriteRecords(const std::vector<std::pair<char, std::string>>& records) {
    if (!FFile) return;
    if (records.empty() && FHeld.empty()) return;
    std::string text, chain = FChain;
    auto add = [&](const std::vector<std::pair<char, std::string>>& list) {
        for (const auto& [tag, body] : list) {
            std::string mac = KeyedTag(FKey, FContext, chain, tag, body);
            text += tag;
            text += ' ';
            text += mac;
            text += ' ';
            AppendCounted(text, body);
            text += '\n';
            chain = std::move(mac);
        }
    };
    // What NoteCreated held back goes first, in its order.
    add(FHeld);
    add(records);
    const int64_t end = FEnd >= 0 ? FEnd : FFile->Seek(0, 2);
    try {
        FEnd = -1;
        FFile->WriteExact(text.data(), int64_t(text.size()));
        FEnd = end + int64_t(text.size());
    } catch (...) {
        try {
            FFile->SetSize(end);
            // The cut gives the reserved room back to the disk: the records that follow
            // (a rollback's marks) need it.
            if (!RetakeRoom())
                WriteLog(OrvFormat("journal %s: the room for its records could not be reserved again: %s", FPath,
                                   SystemErrorText(Platform().LastError())));
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
    FChain = chain;
    FHeld.clear();
}

void TRollbackJournal::Sync() {
    // The log's lines held back so far go out at each durable step of the journal.
    FlushLog();
    WriteRecords({});
    if (FFile) FFile->Sync();
}

void TRollbackJournal::WriteRecord(char tag, const std::string& body) {
    WriteRecords({{tag, body}});
    Sync();
}

namespace {

std::string EntryBody(const TRestoreFileRecord& e, const std::string& expected) {
    std::string body;
    body.reserve(e.RealName.size() + e.TempName.size() + expected.size() + 64);
    body += std::to_string(e.Op);
    body += ' ';
    body += std::to_string(e.Attr);
    body += ' ';
    body += std::to_string(e.Date);
    body += ' ';
    AppendCounted(body, e.RealName);
    body += ' ';
    AppendCounted(body, e.TempName);
    if (!expected.empty()) {
        body += ' ';
        AppendCounted(body, expected);
    }
    return body;
}

} // namespace

void TRollbackJournal::Push(const TRestoreFileRecord& e, const std::string& expected) {
    FEntries.push_back(e);
    FUndone.push_back(false);
    FIdentity.emplace_back();
    FExpected.push_back(expected);
}

void TRollbackJournal::SetIdentity(size_t index, const std::string& identity) {
    FIdentity[index] = identity;
    if (!identity.empty() && index + 1 > FLastIdentity) FLastIdentity = index + 1;
}

void TRollbackJournal::Append(const TRestoreFileRecord& e, const std::string& expected) {
    std::string body = EntryBody(e, expected);
    KeepRoom(int64_t(body.size()), 1, 1);
    WriteRecords({{'E', std::move(body)}});
    Push(e, expected);
    Sync();
}

size_t TRollbackJournal::Announce(const std::vector<TRestoreFileRecord>& entries,
                                  const std::vector<std::string>& expected) {
    const size_t first = FEntries.size();
    if (entries.empty()) return first;
    static const std::string none;
    auto expectedOf = [&](size_t k) -> const std::string& { return k < expected.size() ? expected[k] : none; };
    std::vector<std::pair<char, std::string>> records;
    records.reserve(entries.size());
    int64_t bytes = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
        records.emplace_back('E', EntryBody(entries[k], expectedOf(k)));
        bytes += int64_t(records.back().second.size());
    }
    KeepRoom(bytes, records.size(), entries.size());
    WriteRecords(records);
    // Written is recorded: should the sync fail, the rollback passes over these entries,
    // none of whose actions has run.
    for (size_t k = 0; k < entries.size(); ++k) Push(entries[k], expectedOf(k));
    Sync();
    return first;
}

void TRollbackJournal::Withdraw(size_t index) {
    if (index >= FEntries.size() || FExpected[index].empty()) return;
    WriteRecords({{'W', std::to_string(index)}});
    // Only once written: until then the identity still stands, and a rollback in this run
    // leaves what is not the announced object.
    FExpected[index].clear();
}

void TRollbackJournal::DropLast() {
    if (FEntries.empty()) return;
    FEntries.pop_back();
    FUndone.pop_back();
    FIdentity.pop_back();
    FExpected.pop_back();
    if (FLastIdentity > FEntries.size()) {
        FLastIdentity = 0;
        for (size_t i = FEntries.size(); i-- > 0 && !FLastIdentity;)
            if (!FIdentity[i].empty()) FLastIdentity = i + 1;
    }
    WriteRecord('X', std::to_string(FEntries.size()));
}

void TRollbackJournal::RecordCreated() {
    if (FEntries.empty()) return;
    size_t i = FEntries.size() - 1;
    std::string id = Platform().FileIdentity(FEntries[i].RealName);
    if (id.empty()) {
        // Made but gone at once: as in NoteCreated, later identities are written as they come.
        FWriteThrough = true;
        return;
    }
    WriteRecord('I', std::to_string(i) + " " + Counted(id));
    SetIdentity(i, id);
}

// "-" is no identity a file has, so nothing matches it.
void TRollbackJournal::Disown(size_t index) {
    if (index >= FEntries.size()) return;
    // Known in memory first: the rollback of this run leaves it even when the record fails.
    SetIdentity(index, "-");
    WriteRecord('I', std::to_string(index) + " " + Counted("-"));
}

void TRollbackJournal::NoteCreated(size_t index, const std::string& identity) {
    if (index >= FEntries.size()) return;
    std::string id = identity.empty() ? Platform().FileIdentity(FEntries[index].RealName) : identity;
    if (id.empty()) {
        // Made but gone at once: the identities after it must be on disk as they come.
        FWriteThrough = true;
        WriteRecords({});
        return;
    }
    std::pair<char, std::string> record{'I', std::to_string(index) + " " + Counted(id)};
    if (FFile && !FWriteThrough && id == FExpected[index]) FHeld.push_back(std::move(record));
    else WriteRecords({std::move(record)});
    SetIdentity(index, id);
}

void TRollbackJournal::MarkUndone(size_t index) {
    if (index >= FEntries.size() || FUndone[index]) return;
    WriteRecord('U', std::to_string(index));
    FUndone[index] = true;
}

void TRollbackJournal::Commit() {
    WriteRecord('C', "");
    FCommitted = true;
}

void TRollbackJournal::Finish() {
    if (!FFile) return;
    FFile.reset();
    FFolder.Remove(FName);
    SyncHeld(FFolder);
}

std::unique_ptr<TRollbackJournal> TRollbackJournal::Load(const std::string& path) {
    const THeldFolder folder = HoldWorkFolder(ExtractFileDir(path));
    if (!folder.IsOpen())
        throw EOrvError(OrvFormat(msg::ErrorOpeningFile, path, SystemErrorText(Platform().LastError())));
    return Load(folder, ExtractFileName(path), RealPathOf(folder));
}

std::unique_ptr<TRollbackJournal> TRollbackJournal::Load(const THeldFolder& folder, const std::string& name,
                                                         const std::string& folderReal) {
    TPlatform& p = Platform();
    const std::string path = GetPathRelativeTo(folder.Path(), name);
    auto j = std::make_unique<TRollbackJournal>();
    // What stands at the name itself, reopened through its handle: the file read is the one
    // every later record goes to (held exclusively), and a link there is never followed.
    std::optional<TPlatform::TLook> look;
    {
        const THeldFolder at(p.OpenBeneath(folder.Handle(), name, false), path);
        look = at.IsOpen() ? p.LookAt(at.Handle()) : std::nullopt;
        if (!look) throw EOrvError(OrvFormat(msg::ErrorOpeningFile, path, SystemErrorText(p.LastError())));
        if (look->Kind != TPlatform::TLook::File)
            throw EUntrustedJournal(OrvFormat(msg::UntrustedJournal, path, "it is not a plain file"));
        j->FFile = std::make_unique<TOVFileStream>(path, fmOpenReadWrite | fmShareExclusive, at.Handle());
    }
    std::string data;
    {
        int64_t size = j->FFile->Size();
        if (size > int64_t(256) << 20) throw EUntrustedJournal(OrvFormat(msg::InvalidJournal, path));
        data.resize(size_t(size));
        if (size) j->FFile->ReadExact(data.data(), size);
    }
    j->FPath = path;
    j->FFolder = THeldFolder(p.OpenBeneath(folder.Handle(), ".", true), folder.Path());
    if (!j->FFolder.IsOpen())
        throw EOrvError(OrvFormat(msg::ErrorOpeningFile, folder.Path(), SystemErrorText(p.LastError())));
    j->FName = name;
    j->FKey = JournalKey();
    j->FContext = JournalContext(folderReal, name);
    auto untrusted = [&](const char* why) { return EUntrustedJournal(OrvFormat(msg::UntrustedJournal, path, why)); };
    TCursor file{data};
    size_t validEnd = data.size();
    bool haveHeader = false;
    while (file.Pos < data.size()) {
        size_t start = file.Pos;
        std::string tag = file.Bytes(1);
        file.Char(' ');
        std::string mac = file.Bytes(TagHexSize);
        file.Char(' ');
        std::string body = file.CountedText();
        file.Char('\n');
        bool good = file.Ok && tag.size() == 1 && sodium_memcmp(mac.data(), KeyedTag(j->FKey, j->FContext, j->FChain, tag[0], body).data(), TagHexSize) == 0;
        if (!good) {
            // A torn tail: the process died while writing this record, so the action it
            // announced never started. It can only be the last record: nothing whole
            // follows it.
            size_t nl = data.find('\n', start);
            bool last = nl == std::string::npos || nl + 1 == data.size();
            if (!haveHeader) throw untrusted("its header does not check out");
            if (!last) throw untrusted("a record does not check out");
            WriteLog(OrvFormat("journal %s: ignoring an incomplete record at offset %d", path, int64_t(start)));
            validEnd = start;
            break;
        }
        j->FChain = mac;
        TCursor b{body};
        if (tag == "H" && !haveHeader) {
            j->FVersion = b.Number();
            if (j->FVersion != 2 && j->FVersion != 3) b.Ok = false;
            b.Char(' ');
            j->FOperation = b.CountedText();
            b.Char(' ');
            j->FCleanupFolder = b.CountedText();
            b.Char(' ');
            std::string outside = b.CountedText();
            for (size_t at = 0; !outside.empty() && at <= outside.size();) {
                size_t nl = outside.find('\n', at);
                if (nl == std::string::npos) nl = outside.size();
                j->FOutsideFolders.push_back(outside.substr(at, nl - at));
                at = nl + 1;
            }
            haveHeader = b.AtEnd();
            b.Ok = haveHeader;
        } else if (tag == "E" && haveHeader && !j->FCommitted) {
            TRestoreFileRecord e;
            e.Op = uint8_t(b.Number());
            b.Char(' ');
            e.Attr = int32_t(b.Number());
            b.Char(' ');
            e.Date = int32_t(b.Number());
            b.Char(' ');
            e.RealName = b.CountedText();
            b.Char(' ');
            e.TempName = b.CountedText();
            std::string expected;
            if (b.Ok && !b.AtEnd()) {
                b.Char(' ');
                expected = b.CountedText();
                if (expected.empty()) b.Ok = false;
            }
            if (b.AtEnd()) j->Push(e, expected);
            else b.Ok = false;
        } else if (tag == "X" && haveHeader) {
            int64_t keep = b.Number();
            if (b.AtEnd() && keep >= 0 && size_t(keep) <= j->FEntries.size()) {
                j->FEntries.resize(size_t(keep));
                j->FUndone.resize(size_t(keep));
                j->FIdentity.resize(size_t(keep));
                j->FExpected.resize(size_t(keep));
                j->FLastIdentity = 0;
                for (size_t k = size_t(keep); k-- > 0 && !j->FLastIdentity;)
                    if (!j->FIdentity[k].empty()) j->FLastIdentity = k + 1;
            } else {
                b.Ok = false;
            }
        } else if (tag == "I" && haveHeader) {
            int64_t i = b.Number();
            b.Char(' ');
            std::string id = b.CountedText();
            if (b.AtEnd() && i >= 0 && size_t(i) < j->FEntries.size()) j->SetIdentity(size_t(i), id);
            else b.Ok = false;
        } else if (tag == "W" && haveHeader) {
            int64_t i = b.Number();
            if (b.AtEnd() && i >= 0 && size_t(i) < j->FEntries.size()) j->FExpected[size_t(i)].clear();
            else b.Ok = false;
        } else if (tag == "U" && haveHeader) {
            int64_t i = b.Number();
            if (b.AtEnd() && i >= 0 && size_t(i) < j->FEntries.size()) j->FUndone[size_t(i)] = true;
            else b.Ok = false;
        } else if (tag == "B" && haveHeader) {
            // The first one stands: it was taken before any recovery wrote to the journal.
            const int64_t seconds = b.Number();
            b.Char(' ');
            const int64_t nanoseconds = b.Number();
            if (!b.AtEnd() || nanoseconds < 0 || nanoseconds >= 1000000000) b.Ok = false;
            else if (j->FRecordedBy == INT64_MAX) j->FRecordedBy = seconds * 1000000000 + nanoseconds;
        } else if (tag == "C" && haveHeader && body.empty()) {
            j->FCommitted = true;
        } else {
            b.Ok = false;
        }
        if (!b.Ok) throw EUntrustedJournal(OrvFormat(msg::InvalidJournal, path));
    }
    if (!haveHeader) throw untrusted("it has no header");
    // Identities recorded without a birth time (by an earlier program) name nothing born
    // after the journal's last write by that program: its time, taken before anything more
    // is written, and recorded ("B") so that a recovery that dies after writing to the
    // journal leaves the same bound to the next.
    bool bounded = j->FRecordedBy != INT64_MAX;
    bool needsBound = false;
    const auto lacksBirth = [](const std::string& id) { return id.find(':') != std::string::npos && !HasBirthTime(id); };
    for (size_t i = 0; i < j->FEntries.size() && !needsBound; ++i)
        needsBound = lacksBirth(j->FIdentity[i]) || lacksBirth(j->FExpected[i]);
    // Further records go to the same file, so a rollback that dies can be run again.
    if (!bounded) j->FRecordedBy = look->Times.ModifyNs;
    // The torn bytes go, so that the records a rollback adds follow the last whole one and
    // the journal still loads after that rollback is interrupted too.
    if (validEnd < data.size()) j->FFile->SetSize(int64_t(validEnd));
    // Room for the marks of what is left to undo (less than its run kept: the cut of a torn
    // record above gives that room back, and this takes it again); a disk too full for it
    // leaves the recovery to record what it can, as before.
    size_t left = 0;
    for (size_t i = 0; i < j->FEntries.size(); ++i) left += j->FUndone[i] ? 0 : 1;
    j->FRoomNeeded = int64_t(validEnd) + RoomForTheEnd;
    try {
        j->KeepRoom(int64_t(left) * RoomToUndo, 0, 0);
    } catch (const EOrvError& e) {
        WriteLog(OrvFormat("no room reserved for the records of the recovery: %s", e.what()));
    }
    if (needsBound && !bounded) {
        try {
            const int64_t by = j->FRecordedBy;
            const int64_t seconds = by / 1000000000 - (by % 1000000000 < 0 ? 1 : 0);
            j->WriteRecord('B', std::to_string(seconds) + " " + std::to_string(by - seconds * 1000000000));
        } catch (const EOrvError& e) {
            // Unrecorded, the bound would move with this recovery's own writes: such an
            // identity names nothing then (what it names stays, as somebody else's).
            WriteLog(OrvFormat("journal %s: %s", path, e.what()));
            j->FRecordedBy = INT64_MIN;
        }
    }
    return j;
}

THeldPlaces HeldPlacesOf(const TRollbackJournal& rollback, const std::string& extra) {
    // A cleanup folder in the journal's own folder is reached beneath it: one swapped for a
    // link leads nowhere.
    const std::string own = rollback.Path().empty() ? std::string() : ExtractFileDir(rollback.Path());
    const std::string& cleanup = rollback.CleanupFolder();
    const bool inOwn = !own.empty() && cleanup.compare(0, own.size() + 1, own + "/") == 0;
    // The journal's own folder is the one it holds, not its path walked again.
    const THeldFolder& held = rollback.Folder();
    std::vector<std::string> folders{GetCorePath(), held.IsOpen() ? std::string() : own,
                                     inOwn ? std::string() : cleanup, extra};
    folders.insert(folders.end(), rollback.OutsideFolders().begin(), rollback.OutsideFolders().end());
    THeldPlaces places(folders);
    if (held.IsOpen()) places.Hold(THeldFolder(Platform().OpenBeneath(held.Handle(), ".", true), held.Path()));
    return places;
}

void MoveAsideForRollback(TRollbackJournal& rollback, const std::string& folder, const std::string& path) {
    TTempFileNames names(folder);
    MoveAsideForRollback(rollback, HeldPlacesOf(rollback, folder), names, path);
}

// The journal entry of a file or folder set aside under tempName: what a rollback needs to
// put it back with its attributes and date.
TRestoreFileRecord AsideEntry(const std::string& path, const std::string& tempName) {
    TPlatform& p = Platform();
    const int32_t attributes = p.GetAttributes(path);
    return AsideEntry(path, tempName, attributes, p.GetFileDate(path));
}

TRestoreFileRecord AsideEntry(const std::string& path, const std::string& tempName, int32_t attributes,
                              uint32_t dosDate) {
    TRestoreFileRecord e;
    e.RealName = path;
    e.TempName = tempName;
    e.Attr = attributes;
    e.Op = rbMovedAside;
    e.Date = int32_t(dosDate);
    return e;
}

namespace {

// Moves what a recorded aside entry names to its temporary, both reached beneath the held
// places. dropLast: the entry is the journal's last and goes again when nothing moved (for an
// announced one the rollback passes over a temporary that does not exist). expected: as for
// MoveAnnouncedAside.
void CarryOutMoveAside(const THeldPlaces& places, TRollbackJournal* dropLast, const TRestoreFileRecord& e,
                       const std::string& expected) {
    TPlatform& p = Platform();
    auto drop = [&] {
        if (dropLast) dropLast->DropLast();
    };
    try {
        const THeldPlaces::TPlace from = places.Locate(e.RealName);
        const auto there = from.IsOpen() ? from.Folder.Look(from.Name) : std::nullopt;
        if (!from.IsOpen() && p.LastError() == EXDEV) {
            drop();
            throw EOrvError(OrvFormat(msg::ChangedDuringRestore, e.RealName, "it now leads outside the installation"));
        }
        if (!expected.empty() && (!there || there->Identity != expected)) {
            drop();
            throw EOrvError(OrvFormat(msg::ChangedDuringRestore, e.RealName, "it was replaced or removed"));
        }
        if (!there) {
            const int err = p.LastError();
            drop();
            RaiseMoveError(msg::ErrorRenamingPath, e.RealName, e.TempName, err);
        }
        const THeldPlaces::TPlace to = places.Locate(e.TempName);
        if (!to.IsOpen()) {
            const int err = p.LastError();
            drop();
            RaiseMoveError(msg::ErrorRenamingPath, e.RealName, e.TempName, err);
        }
        from.Folder.SetAttributes(from.Name, 0);
        WriteLog(OrvFormat("renaming %s to %s", e.RealName, e.TempName));
        // A file in use stays: the user of it would go on writing to the moved-aside copy,
        // whose changes the end of the restore deletes.
        if (!from.Folder.Move(from.Name, to.Folder, to.Name, false, true)) {
            int err = p.LastError();
            // A move to another file system copies first: when only the removal of the
            // source failed, the copy holds files the source no longer has, and the entry
            // stays for the rollback to bring them back.
            if (to.Folder.Look(to.Name)) {
                // A file whose removal failed is still whole where it was: its copy goes,
                // and with it the entry. A folder may have lost part of its files to the
                // copy, which then stays recorded for the rollback to bring them back.
                const auto left = from.Folder.Look(from.Name);
                if (left && left->Kind != TPlatform::TLook::Folder && to.Folder.Remove(to.Name)) {
                    WriteLog(OrvFormat("%s is still in place; deleting its copy %s", e.RealName, e.TempName));
                    if (e.Attr >= 0) from.Folder.SetAttributes(from.Name, uint32_t(e.Attr));
                    drop();
                    RaiseMoveError(msg::ErrorRenamingPath, e.RealName, e.TempName, err);
                }
                WriteLog(OrvFormat("%s was moved only in part; %s holds the rest", e.RealName, e.TempName));
                RaiseMoveError(msg::ErrorRenamingPath, e.RealName, e.TempName, err);
            }
            if (e.Attr >= 0) from.Folder.SetAttributes(from.Name, uint32_t(e.Attr));
            drop();
            RaiseMoveError(msg::ErrorRenamingPath, e.RealName, e.TempName, err);
        }
    } catch (const EOrvError&) {
        throw;
    } catch (...) {
        drop();
        throw;
    }
}

} // namespace

void MoveAsideForRollback(TRollbackJournal& rollback, const THeldPlaces& places, TTempFileNames& names,
                          const std::string& path) {
    const TRestoreFileRecord e = AsideEntry(path, names.NextPath());
    // A read-only folder moves into the work folder only once writable, and stays so there:
    // it goes back from there, or is deleted. Its entry keeps the read-only bit it had.
    if (IsRealDir(path)) MakeFolderWritable(rollback, path);
    const std::string identity = Platform().FileIdentity(path);
    rollback.Append(e, identity);
    CarryOutMoveAside(places, &rollback, e, identity);
}

void MoveAnnouncedAside(const THeldPlaces& places, const TRestoreFileRecord& entry, const std::string& expected) {
    CarryOutMoveAside(places, nullptr, entry, expected);
}

void CopyAsideForRollback(TRollbackJournal& rollback, const std::string& folder, const std::string& path) {
    TPlatform& p = Platform();
    const TRestoreFileRecord e = AsideEntry(path, GetPathRelativeTo(folder, MakeTempFileName(folder)));
    WriteLog(OrvFormat("copying %s to %s", e.RealName, e.TempName));
    if (!p.CopyFile(e.RealName, e.TempName))
        throw EOrvError(OrvFormat(msg::ErrorCopyingFile, e.RealName, e.TempName, SystemErrorText(p.LastError())));
    // The file stays in place and is changed there: it is the entry's own object, which the
    // copy may replace.
    rollback.Append(e, p.FileIdentity(e.RealName));
}

TRestoreFileRecord CreatedDirEntry(const std::string& path) {
    TRestoreFileRecord e;
    e.RealName = path;
    e.Op = rbCreatedDir;
    return e;
}

TRestoreFileRecord CreatedFileEntry(const std::string& path) {
    TRestoreFileRecord e;
    e.RealName = path;
    e.Op = rbCreatedFile;
    return e;
}

void AddCreatedDirEntry(TRollbackJournal& rollback, const std::string& path) { rollback.Append(CreatedDirEntry(path)); }

void AddCreatedFileEntry(TRollbackJournal& rollback, const std::string& path) {
    rollback.Append(CreatedFileEntry(path));
}

void AddAttributesEntry(TRollbackJournal& rollback, const std::string& path) {
    TRestoreFileRecord e;
    e.RealName = path;
    e.Op = rbAttributes;
    e.Attr = Platform().GetAttributes(path);
    rollback.Append(e);
}

void AddFolderModeEntry(TRollbackJournal& rollback, const std::string& path) {
    TRestoreFileRecord e;
    e.RealName = path;
    e.Op = rbFolderMode;
    const auto look = Platform().Look(path);
    const bool folder = look && look->Kind == TPlatform::TLook::Folder;
    e.Attr = folder ? int32_t(look->Permissions.Mode & 07777) : -1;
    rollback.Append(e, folder ? look->Identity : std::string());
}

bool MakeFolderWritable(TRollbackJournal& rollback, const std::string& path) {
    TPlatform& p = Platform();
    const auto look = p.Look(path);
    if (!look || look->Kind != TPlatform::TLook::Folder || (look->Permissions.Mode & 0200)) return false;
    AddFolderModeEntry(rollback, path);
    TPlatform::TPermissions writable = look->Permissions;
    writable.Mode |= 0200;
    WriteLog(OrvFormat("making directory %s writable", path));
    if (!p.SetPermissions(path, writable)) {
        const int err = p.LastError();
        rollback.DropLast();
        throw EOrvError(OrvFormat(msg::FolderCannotBeMadeWritable, path, SystemErrorText(err)));
    }
    return true;
}

void AddRegistryValueEntry(TRollbackJournal& rollback, const std::string& key, const std::string& name) {
    TRestoreFileRecord e;
    e.Op = rbRegistryValue;
    e.RealName = key + "\n" + name;
    auto old = Platform().RegReadString(key, name);
    e.Attr = old ? 1 : 0;
    e.TempName = old.value_or("");
    rollback.Append(e);
}

namespace {

// Whether a created entry may be deleted: it is the thing the operation made. Without a
// recorded or announced identity it qualifies only when no later entry has a recorded one
// (see the journal's class comment), and a folder only while it holds nothing but folders.
// Whether what stands at the path of a set-aside whose move never ran is the object the
// entry names: never a symbolic link (one put there since would lead the change elsewhere,
// and may even have taken the freed inode of the file it replaced), and the object the
// entry was made with when it carries an identity.
bool TheObjectOfTheEntry(const TRollbackJournal& j, size_t i, const TAt& at) {
    const auto look = at.Look();
    if (!look || look->Kind == TPlatform::TLook::Link) return false;
    return j.Expected(i).empty() || SameIdentity(j.Expected(i), look->Identity, j.RecordedBy());
}

bool MadeByTheOperation(const TRollbackJournal& j, size_t i, const TAt& at) {
    const TRestoreFileRecord& e = j.Entries()[i];
    const auto look = at.Look();
    // The operation creates files there, never folders: a folder is somebody else's.
    if (e.Op == rbCreatedFile && look && look->Kind == TPlatform::TLook::Folder) return false;
    const std::string now = look ? look->Identity : std::string();
    // The original that the set-aside right before it (of the same path) names is still
    // there: its move stopped, and the creation never ran.
    if (j.PutsBackOnlyOverItsOwn() && i > 0 && !now.empty()) {
        const TRestoreFileRecord& before = j.Entries()[i - 1];
        if (before.Op == rbMovedAside && before.RealName == e.RealName && SameIdentity(j.Expected(i - 1), now, j.RecordedBy())) return false;
    }
    if (!j.Identity(i).empty()) return SameIdentity(j.Identity(i), now, j.RecordedBy());
    if (!j.Expected(i).empty()) return SameIdentity(j.Expected(i), now, j.RecordedBy());
    if (j.IdentityAfter(i)) return false;
    return e.Op == rbCreatedFile || HoldsOnlyFolders(at);
}

// A put-back that meets something the operation did not make at its place (see
// RollbackRestore).
class EPutBackBlocked : public EOrvError {
public:
    using EOrvError::EOrvError;
};

// The created-file entries before entry i at its path whose object was from (not yet
// undone) take to for their own: the put-back of entry i replaces that object by its copy.
void HandOverCreation(TRollbackJournal& rollback, size_t i, const std::string& from, const std::string& to) {
    if (from.empty() || to.empty() || from == to) return;
    const std::string& path = rollback.Entries()[i].RealName;
    for (size_t m = 0; m < i; ++m) {
        const TRestoreFileRecord& c = rollback.Entries()[m];
        if (rollback.Undone(m) || c.Op != rbCreatedFile || c.RealName != path) continue;
        const std::string& id = rollback.Identity(m).empty() ? rollback.Expected(m) : rollback.Identity(m);
        if (SameIdentity(id, from, rollback.RecordedBy())) rollback.NoteCreated(m, to);
    }
}

// The place a set-aside goes back to, beneath the held places: its folder must lie in the
// installation's core, the journal's own folder or an outside folder the journal names. A
// folder on the way swapped for a link to elsewhere since raises: what was set aside stays
// where it is, and the journal with it (the next start does not replay a journal that names
// a path outside its place either).
THeldPlaces::TPlace PlaceToPutBack(const THeldPlaces& places, const TRestoreFileRecord& e) {
    TPlatform& p = Platform();
    THeldPlaces::TPlace place = places.Locate(e.RealName);
    if (place.IsOpen()) return place;
    const int err = p.LastError();
    if (err != EXDEV) RaiseMoveError(msg::ErrorRenamingRollback, e.TempName, e.RealName, err);
    const std::string folder = p.ResolveLinks(ExtractFileDir(e.RealName));
    throw EOrvError(OrvFormat(msg::PutBackLeadsElsewhere, e.RealName, folder.empty() ? std::string("nowhere") : folder));
}

// A name of an entry reached beneath the held places: not open where it is not there or
// leads out of them (nothing is then taken from there into the installation, nor changed
// there); a folder that cannot be opened for another reason fails the step, which the next
// start takes up again.
THeldPlaces::TPlace Reach(const THeldPlaces& places, const std::string& path, const TRestoreFileRecord& e) {
    THeldPlaces::TPlace place;
    if (path.empty()) return place;
    place = places.Locate(path);
    const int err = Platform().LastError();
    if (!place.IsOpen() && err != ENOENT && err != ENOTDIR && err != EXDEV)
        RaiseMoveError(msg::ErrorRenamingRollback, e.TempName, path, err);
    return place;
}

void UndoEntry(TRollbackJournal& rollback, size_t i, const THeldPlaces& places, const TStatusEvent& onStatus) {
    TPlatform& p = Platform();
    const TRestoreFileRecord& e = rollback.Entries()[i];
    switch (e.Op) {
    case rbMovedAside: {
        bool isDir = (uint32_t(e.Attr) & faDirectory) != 0;
        // Both names are reached beneath the held places, never by their paths.
        const THeldPlaces::TPlace tempPlace = Reach(places, e.TempName, e);
        const TAt temp{tempPlace.Folder, tempPlace.Name, e.TempName};
        const auto aside = tempPlace.IsOpen() ? temp.Look() : std::nullopt;
        // A missing temporary means the move aside never happened (or, for an entry without
        // one, only the attributes were changed).
        if (!aside) {
            // The attributes may have been cleared just before the move: they go back onto
            // that object, never onto one put there since (nor through a link that leads out).
            const THeldPlaces::TPlace place = Reach(places, e.RealName, e);
            const TAt real{place.Folder, place.Name, e.RealName};
            if (e.Attr >= 0 && place.IsOpen() && TheObjectOfTheEntry(rollback, i, real))
                SetAttributesOrRaise(real, uint32_t(e.Attr));
            WriteLog(OrvFormat("rollback: nothing to put back for %s", e.RealName));
            break;
        }
        const THeldPlaces::TPlace place = PlaceToPutBack(places, e);
        const TAt real{place.Folder, place.Name, e.RealName};
        const auto standing = real.Look();
        const bool ownOnly = rollback.PutsBackOnlyOverItsOwn();
        if (isDir) {
            Status(onStatus, OrvFormat(msg::RollingBackDir, e.RealName));
            WriteLog(OrvFormat("rollback: renaming directory %s to %s", e.TempName, e.RealName));
            if (standing) {
                // What is left of the folder itself (a move between file systems that
                // stopped half-way), a folder this operation made there and could not
                // remove, or somebody else's: the files go back around what stands there.
                if (ownOnly && standing->Kind != TPlatform::TLook::Folder)
                    throw EPutBackBlocked(OrvFormat(msg::PutBackBlocked, e.RealName, e.TempName));
                std::pair<std::string, std::string> blocked;
                if (!MergeBack(temp, real, !ownOnly, blocked))
                    throw EPutBackBlocked(OrvFormat(msg::PutBackBlocked, blocked.first, blocked.second));
                SetAttributesOrRaise(real, uint32_t(e.Attr));
            } else {
                // A read-only folder goes back writable (a rename into another folder changes
                // its own ".."), and is read-only again once in place; killed in between, the
                // next start finds no temporary and puts the attributes on it there.
                const bool readOnly = (uint32_t(e.Attr) & faReadOnly) != 0;
                SetAttributesOrRaise(temp, uint32_t(e.Attr) & ~uint32_t(faReadOnly));
                if (!temp.In.Move(temp.Name, real.In, real.Name, false, false)) {
                    if (ownOnly && p.LastError() == EEXIST)
                        throw EPutBackBlocked(OrvFormat(msg::PutBackBlocked, e.RealName, e.TempName));
                    RaiseMoveError(msg::ErrorRenamingDirRollback, e.TempName, e.RealName, p.LastError());
                }
                if (readOnly) SetAttributesOrRaise(real, uint32_t(e.Attr));
            }
        } else {
            WriteLog(OrvFormat("rollback: renaming file %s to %s", e.TempName, e.RealName));
            Status(onStatus, OrvFormat(msg::RollingBackFile, e.RealName));
            // Only the entry's own object is replaced (a file changed in place, or still
            // whole where a move between file systems failed to remove it); what this
            // operation made there is gone by now with its own entry.
            // A file with the very bytes of the one set aside loses nothing: it is what an
            // earlier put-back between file systems left when it was cut short.
            // A link put at the name meanwhile holds no data of its own: the original goes
            // back over it, and whatever it leads to is left as it is.
            const std::string standingId = standing ? standing->Identity : std::string();
            const bool link = standing && standing->Kind == TPlatform::TLook::Link;
            const bool own = standing && !link &&
                             (SameIdentity(rollback.Expected(i), standingId, rollback.RecordedBy()) || (ownOnly && SameContent(temp, real)));
            if (ownOnly && standing && !own && !link)
                throw EPutBackBlocked(OrvFormat(msg::PutBackBlocked, e.RealName, e.TempName));
            if (link) WriteLog(OrvFormat("rollback: %s is a link put there meanwhile; the original replaces it", e.RealName));
            if (standing && !link) real.In.SetAttributes(real.Name, 0);
            // Date and attributes go onto the saved copy before it moves back, so that the
            // file is whole the moment it is in place. The moves keep its time to the
            // nanosecond; only a file opened while aside (a database the engine checked)
            // gets the recorded date back.
            if (e.Date != 0 && UnixToDosDateTime(aside->Times.ModifyNs / 1000000000) != uint32_t(e.Date)) {
                const int64_t ns = DosDateTimeToUnix(uint32_t(e.Date)) * 1000000000;
                if (!temp.In.SetTimes(temp.Name, TPlatform::TTimes{aside->Times.AccessNs, ns}))
                    throw EOrvError(OrvFormat(msg::ErrorAttributesRollback, e.TempName, SystemErrorText(p.LastError())));
            }
            SetAttributesOrRaise(temp, e.Attr < 0 ? 0u : uint32_t(e.Attr));
            const std::string& copy = aside->Identity;
            // A file an earlier entry created here and that was changed in place (a
            // conversion) is replaced by its copy: that entry takes the copy for its own.
            if (ownOnly && own) HandOverCreation(rollback, i, standingId, copy);
            if (!temp.In.Move(temp.Name, real.In, real.Name, !ownOnly || own || link, false)) {
                if (ownOnly && p.LastError() == EEXIST)
                    throw EPutBackBlocked(OrvFormat(msg::PutBackBlocked, e.RealName, e.TempName));
                RaiseMoveError(msg::ErrorRenamingRollback, e.TempName, e.RealName, p.LastError());
            }
            // Between file systems the move makes a new object.
            const auto placed = real.Look();
            if (ownOnly && own && placed && placed->Identity != copy) HandOverCreation(rollback, i, copy, placed->Identity);
        }
        break;
    }
    case rbCreatedDir: {
        // Reached beneath the held places: what a link there leads to is never the operation's.
        const THeldPlaces::TPlace place = Reach(places, e.RealName, e);
        const TAt at{place.Folder, place.Name, e.RealName};
        if (!place.IsOpen() || !at.Look()) break;
        if (!MadeByTheOperation(rollback, i, at)) {
            WriteLog(OrvFormat("rollback: %s is not the folder this operation created; left in place", e.RealName));
            break;
        }
        WriteLog(OrvFormat("rollback: deleting directory %s", e.RealName));
        Status(onStatus, OrvFormat(msg::DeletingDir, e.RealName));
        if (rollback.PutsBackOnlyOverItsOwn()) {
            // Its own files and folders are gone by now (their entries come after it): what
            // is still in it was put there by somebody else, and stays with the folder.
            if (at.In.Remove(at.Name)) break;
            const int err = p.LastError();
            if (err == ENOTEMPTY || err == EEXIST) {
                WriteLog(OrvFormat("rollback: %s holds files this operation did not make; left in place", e.RealName));
                break;
            }
            throw EOrvError(OrvFormat(msg::ErrorDeletingDirRollback, e.RealName) + ". " + SystemErrorText(err));
        }
        at.In.SetAttributes(at.Name, 0);
        if (!DeleteBeneath(at.In, at.Name)) throw EOrvError(OrvFormat(msg::ErrorDeletingDirRollback, e.RealName));
        break;
    }
    case rbCreatedFile: {
        const THeldPlaces::TPlace place = Reach(places, e.RealName, e);
        if (!place.IsOpen()) break;
        const TAt at{place.Folder, place.Name, e.RealName};
        // A move between file systems killed half-way leaves its staging copy beside the
        // name; its source was still whole then, so it is never the only copy of anything.
        const TAt staged{place.Folder, place.Name + ".orvndbm-copy", e.RealName + ".orvndbm-copy"};
        if (rollback.PutsBackOnlyOverItsOwn() && staged.Look()) {
            WriteLog(OrvFormat("rollback: deleting %s", staged.Path));
            if (!DeleteBeneath(staged.In, staged.Name))
                throw EOrvError(OrvFormat(msg::ErrorDeletingFileRollback, staged.Path, SystemErrorText(p.LastError())));
        }
        const auto look = at.Look();
        if (!look) break;
        if (!MadeByTheOperation(rollback, i, at)) {
            WriteLog(OrvFormat("rollback: %s is not the file this operation created; left in place", e.RealName));
            break;
        }
        WriteLog(OrvFormat("rollback: deleting file %s", e.RealName));
        if (look->Kind != TPlatform::TLook::Link) at.In.SetAttributes(at.Name, 0);
        if (!at.In.Remove(at.Name))
            throw EOrvError(OrvFormat(msg::ErrorDeletingFileRollback, e.RealName, SystemErrorText(p.LastError())));
        break;
    }
    case rbAttributes: {
        const THeldPlaces::TPlace place = Reach(places, e.RealName, e);
        const TAt at{place.Folder, place.Name, e.RealName};
        if (e.Attr >= 0 && place.IsOpen() && at.Look()) {
            WriteLog(OrvFormat("rollback: resetting attributes of %s", e.RealName));
            SetAttributesOrRaise(at, uint32_t(e.Attr));
        }
        break;
    }
    case rbFolderMode: {
        // Back onto the folder the entry was made with only; a link or another folder put
        // at its name since keeps its own.
        const auto look = p.Look(e.RealName);
        if (e.Attr < 0 || !look || look->Kind != TPlatform::TLook::Folder ||
            !SameIdentity(rollback.Expected(i), look->Identity, rollback.RecordedBy()) ||
            (look->Permissions.Mode & 07777) == (uint32_t(e.Attr) & 07777))
            break;
        WriteLog(OrvFormat("rollback: resetting the permissions of %s", e.RealName));
        TPlatform::TPermissions permissions = look->Permissions;
        permissions.Mode = uint32_t(e.Attr) & 07777;
        if (!p.SetPermissions(e.RealName, permissions))
            throw EOrvError(OrvFormat(msg::ErrorAttributesRollback, e.RealName, SystemErrorText(p.LastError())));
        break;
    }
    case rbRegistryValue: {
        size_t cut = e.RealName.find('\n');
        if (cut == std::string::npos) break;
        std::string key = e.RealName.substr(0, cut), name = e.RealName.substr(cut + 1);
        if (!p.RegKeyExists(key)) break;
        // A value that still holds its old text (the write it guarded failed, or never
        // came) needs no write: a store that takes no writes does not stop the files
        // from coming back.
        const auto now = p.RegReadString(key, name);
        if (e.Attr ? (now && *now == e.TempName) : !now) {
            WriteLog(OrvFormat("rollback: registry value %s holds its old value", name));
            break;
        }
        WriteLog(OrvFormat("rollback: resetting registry value %s", name));
        bool ok = true;
        if (e.Attr) ok = p.RegWriteString(key, name, e.TempName);
        else if (p.RegValueExists(key, name)) ok = p.RegDeleteValue(key, name);
        if (!ok)
            throw EOrvError(OrvFormat(msg::ErrorWritingRevision, p.RegistryFile(), SystemErrorText(p.LastError())));
        break;
    }
    default: break;
    }
}

} // namespace

void RollbackRestore(TRollbackJournal& rollback, const TStatusEvent& onStatus) {
    const THeldPlaces places = HeldPlacesOf(rollback);
    std::string blocked;
    int more = 0;
    // The entry stays for the next start; the others still go back.
    auto leave = [&](const EOrvError& e) {
        WriteLog(OrvFormat("rollback: %s", e.what()));
        if (blocked.empty()) blocked = e.what();
        else ++more;
    };
    for (size_t i = rollback.Entries().size(); i-- > 0;) {
        if (rollback.Undone(i)) continue;
        try {
            UndoEntry(rollback, i, places, onStatus);
        } catch (const EPutBackBlocked& e) {
            leave(e);
            continue;
        } catch (const EOrvError& e) {
            // A settings value that cannot be written back (a full disk: the store is
            // rewritten whole) changed nothing; the files, whose moves need no room, still
            // go back.
            if (rollback.Entries()[i].Op != rbRegistryValue) throw;
            leave(e);
            continue;
        }
        rollback.MarkUndone(i);
    }
    if (more > 0) blocked += OrvFormat(msg::PutBackBlockedMore, more);
    if (!blocked.empty()) throw EOrvError(blocked);
}

namespace {

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A journal is renamed beneath the held work folder, never deleted, when it cannot be trusted.
// One that cannot be renamed stops the recovery before anything else in the work folder is
// removed: what it set aside may be the only copy of the user's files.
void SetJournalAside(const THeldFolder& work, const std::string& name, const std::string& why) {
    std::string target = name + ".untrusted";
    for (int n = 1; work.Look(target); ++n) target = name + ".untrusted-" + std::to_string(n);
    if (work.Rename(name, work, target, TPlatform::TRenameMode::NoReplace)) {
        WriteLog(OrvFormat("%s; nothing of it was replayed, it is kept as %s", why, work.PathOf(target)));
        return;
    }
    const std::string text = OrvFormat("%s; nothing of it was replayed, and it could not be renamed to %s: %s", why,
                                       work.PathOf(target), SystemErrorText(Platform().LastError()));
    WriteLog(text);
    throw EOrvError(text + ". Nothing is removed from " + work.Path() + " until it is");
}

// Whether a path lies beneath the held places: lexically below one of them, and reached
// beneath it without a link leading out (THeldPlaces::Locate). A folder missing on the way
// leads nowhere else; one that cannot be looked at is no question of trust: the recovery
// fails, and the next start judges again.
bool InItsPlace(const THeldPlaces& places, const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    if (places.Locate(path).IsOpen()) return true;
    const int err = Platform().LastError();
    if (err == EXDEV || err == EINVAL || err == ELOOP) return false;
    if (err == ENOENT || err == ENOTDIR) return true;
    throw EOrvError(OrvFormat(msg::ErrorOpeningFile, ExtractFileDir(path), SystemErrorText(err)));
}

// The first path of the journal that lies outside what it may touch: the installation's
// Whether a path names the core or an outside folder of the journal itself (a folder mode
// entry of what is moved into or out of it); judged by where the links lead now.
bool IsPlaceItself(const TRollbackJournal& j, const std::string& path) {
    TPlatform& p = Platform();
    const std::string r = p.ResolveLinks(path);
    if (r.empty()) return false;
    const std::string core = GetCorePath();
    if (!core.empty() && r == p.ResolveLinks(core)) return true;
    for (const auto& f : j.OutsideFolders())
        if (r == p.ResolveLinks(f)) return true;
    return false;
}

// core and work folder, and the outside folders its header names (places, held), a temporary
// or the cleanup folder outside the work folder (work, held). Empty when every path is in its
// place.
std::string PathOutsideItsPlace(const TRollbackJournal& j, const THeldPlaces& places, const THeldPlaces& work) {
    if (!j.CleanupFolder().empty() && !InItsPlace(work, j.CleanupFolder())) return j.CleanupFolder();
    for (const auto& e : j.Entries()) {
        switch (e.Op) {
        case rbMovedAside:
            if (!InItsPlace(places, e.RealName)) return e.RealName;
            if (!e.TempName.empty() && !InItsPlace(work, e.TempName)) return e.TempName;
            break;
        case rbCreatedDir:
        case rbAttributes:
        case rbCreatedFile:
            if (!InItsPlace(places, e.RealName)) return e.RealName;
            break;
        case rbFolderMode:
            // Also the core or an outside folder itself: what is moved into or out of it.
            if (!InItsPlace(places, e.RealName) && !IsPlaceItself(j, e.RealName)) return e.RealName;
            break;
        case rbRegistryValue:
            if (e.RealName.compare(0, std::string(CoreKey).size() + 1, std::string(CoreKey) + "\n") != 0)
                return e.RealName;
            break;
        default: return e.RealName;
        }
    }
    return std::string();
}

// A committed operation is complete: what it set aside is no longer needed. Each temporary is
// reached beneath the held work folder, and only the object the entry set aside goes.
void CompleteCommitted(TRollbackJournal& j, const THeldPlaces& work) {
    for (size_t i = 0; i < j.Entries().size(); ++i) {
        const TRestoreFileRecord& e = j.Entries()[i];
        if (e.Op != rbMovedAside || e.TempName.empty() || j.Undone(i)) continue;
        const THeldPlaces::TPlace place = work.Locate(e.TempName);
        const auto look = place.IsOpen() ? place.Folder.Look(place.Name) : std::nullopt;
        if (!look) {
            // Gone already, or not beneath the work folder (a link leading out): nothing of
            // the operation's. Any other failure leaves the journal for the next start.
            const int err = Platform().LastError();
            if (err == ENOENT || err == ENOTDIR || err == EXDEV) continue;
            throw EOrvError(OrvFormat(msg::ErrorDeletingFile, e.TempName, SystemErrorText(err)));
        }
        if (look->Kind == TPlatform::TLook::Link ||
            (!j.Expected(i).empty() && !SameIdentity(j.Expected(i), look->Identity, j.RecordedBy()))) {
            WriteLog(OrvFormat("%s is not what the completed %s set aside; left in place", e.TempName, j.Operation()));
            continue;
        }
        WriteLog(OrvFormat("deleting %s, set aside by the completed %s", e.TempName, j.Operation()));
        if (!DeleteBeneath(place.Folder, place.Name))
            throw EOrvError(OrvFormat(msg::ErrorDeletingFile, e.TempName, SystemErrorText(Platform().LastError())));
    }
}

// The held work folder alone, as places to locate paths in.
THeldPlaces WorkPlaces(const THeldFolder& work) {
    THeldPlaces places({});
    THeldFolder again(Platform().OpenBeneath(work.Handle(), ".", true), work.Path());
    if (!again.IsOpen())
        throw EOrvError(OrvFormat(msg::ErrorOpeningFile, work.Path(), SystemErrorText(Platform().LastError())));
    places.Hold(std::move(again));
    return places;
}

// Removes what killed operations leave in the held work folder besides journals (the
// restore's work folder and trial backup, a database backup's "*.qbak" and "*.rest"), unless
// a journal still needs them.
void RemoveLeftoversIn(const THeldFolder& work, const std::string& real);
bool NeededByJournal(const THeldFolder& work, const std::string& real, const std::string& folder,
                     bool countUntrusted);

} // namespace

void RecoverInterruptedOperations(const std::string& workFolder) {
    const std::string folder = Trimmed(workFolder);
    // A work folder that is a link (moved to a bigger disk) is the user's own: the start
    // refused the installation unless the link and the folder it leads to are this user's
    // and nobody else may write them. Its journals name it by the link, as they were written.
    // Everything in it is reached beneath it from here on.
    const THeldFolder work = HoldWorkFolder(folder);
    std::vector<std::string> names;
    if (!work.IsOpen() || !work.List(".", names)) return;
    std::sort(names.begin(), names.end());
    const std::string real = RealPathOf(work);
    const THeldPlaces workPlaces = WorkPlaces(work);
    for (const auto& name : names) {
        const std::string path = work.PathOf(name);
        const auto look = work.Look(name);
        if (EndsWith(name, ".journal.new")) {
            // A header that never became a journal: nothing was done under it.
            if (look && look->Kind == TPlatform::TLook::File) work.Remove(name);
            continue;
        }
        if (ExtractFileExt(name) != ".journal") continue;
        if (!look) {
            // Not a question of trust either: the next start looks again.
            if (Platform().LastError() == ENOENT) continue;
            throw EOrvError(OrvFormat(msg::ErrorOpeningFile, path, SystemErrorText(Platform().LastError())));
        }
        if (look->Kind != TPlatform::TLook::File) {
            SetJournalAside(work, name, OrvFormat(msg::UntrustedJournal, path, "it is not a plain file"));
            continue;
        }
        std::unique_ptr<TRollbackJournal> j;
        try {
            j = TRollbackJournal::Load(work, name, real);
        } catch (const EUntrustedJournal& e) {
            SetJournalAside(work, name, e.what());
            continue;
        } catch (const std::exception& e) {
            // Not a question of trust (the file or the key cannot be read): the next start
            // tries again.
            WriteLog(e.what());
            throw;
        }
        std::string outside = PathOutsideItsPlace(*j, HeldPlacesOf(*j), workPlaces);
        if (!outside.empty()) {
            j.reset();
            SetJournalAside(work, name,
                            OrvFormat(msg::UntrustedJournal, path, "it names " + outside + ", outside the installation"));
            continue;
        }
        bool undoneAny = false;
        for (size_t i = 0; i < j->Entries().size(); ++i) undoneAny = undoneAny || j->Undone(i);
        // A commit whose rollback had begun (the commit record failed to become durable in
        // time, and the run then rolled back) is rolled back to its end.
        if (j->Committed() && !undoneAny) {
            WriteLog(OrvFormat("----------------------------------- completing the interrupted %s (%s)",
                               j->Operation(), path));
            try {
                CompleteCommitted(*j, workPlaces);
            } catch (const std::exception& e) {
                throw EOrvError(OrvFormat(msg::RecoveryFailed, j->Operation(), folder, path, e.what()));
            }
        } else {
            WriteLog(OrvFormat("----------------------------------- rolling back the interrupted %s (%s)",
                               j->Operation(), path));
            try {
                RollbackRestore(*j, nullptr);
            } catch (const std::exception& e) {
                std::string keep = j->CleanupFolder().empty() ? folder : j->CleanupFolder();
                throw EOrvError(OrvFormat(msg::RecoveryFailed, j->Operation(), keep, path, e.what()));
            }
        }
        std::string cleanup = j->CleanupFolder();
        j->Finish();
        if (!cleanup.empty()) {
            WriteLog(OrvFormat("deleting directory %s", cleanup));
            const THeldPlaces::TPlace place = workPlaces.Locate(cleanup);
            if (place.IsOpen()) DeleteBeneath(place.Folder, place.Name);
        }
        WriteLog(j->Committed() && !undoneAny ? "----------------------------------- completed"
                                              : "----------------------------------- rollback: done");
    }
    RemoveLeftoversIn(work, real);
}

namespace {

void RemoveLeftoversIn(const THeldFolder& work, const std::string& real) {
    std::vector<std::string> names;
    if (!work.List(".", names)) return;
    const std::string restoreDir = ExtractFileName(NativePath(RestoreDirName));
    for (const auto& name : names) {
        const std::string path = work.PathOf(name);
        // The names are the program's own: a link planted under one goes as a link.
        const auto look = work.Look(name);
        if (!look) continue;
        const bool link = look->Kind == TPlatform::TLook::Link;
        bool dir = (name == restoreDir || name.rfind(restoreDir + "-", 0) == 0) &&
                   (link || look->Kind == TPlatform::TLook::Folder);
        bool file = (name == "qdbbkp.tmp" || EndsWith(name, ".qbak") || EndsWith(name, ".rest")) &&
                    (link || look->Kind == TPlatform::TLook::File);
        // The staging copy of a move between file systems that was killed: the source was
        // still whole then, so it is never the only copy of anything.
        bool staged = EndsWith(name, ".orvndbm-copy");
        if ((!dir && !file && !staged) || NeededByJournal(work, real, path, true)) continue;
        WriteLog(OrvFormat("deleting %s, left by an operation that was killed", path));
        if (!DeleteBeneath(work, name))
            WriteLog(OrvFormat("could not delete %s: %s", path, SystemErrorText(Platform().LastError())));
    }
}

bool NeededByJournal(const THeldFolder& work, const std::string& real, const std::string& folder,
                     bool countUntrusted) {
    std::vector<std::string> names;
    if (!work.List(".", names)) return true; // what cannot be listed may hold anything
    std::string f = IncludeTrailingSeparator(NativePath(folder));
    for (const auto& name : names) {
        // A journal set aside as untrusted was not replayed: what it set aside may still be
        // the only copy, so nothing the folder holds is anybody's leftover.
        if (countUntrusted && name.find(".journal.untrusted") != std::string::npos) return true;
        if (ExtractFileExt(name) != ".journal") continue;
        try {
            auto j = TRollbackJournal::Load(work, name, real);
            if (IncludeTrailingSeparator(NativePath(j->CleanupFolder())) == f) return true;
            for (const auto& e : j->Entries())
                if (!e.TempName.empty() && NativePath(e.TempName).compare(0, f.size(), f) == 0) return true;
        } catch (...) {
            return true; // an unreadable journal may need anything
        }
    }
    return false;
}

} // namespace

bool FolderNeededByJournal(const std::string& workFolder, const std::string& folder, bool countUntrusted) {
    const THeldFolder work = HoldWorkFolder(workFolder);
    if (!work.IsOpen()) return false;
    try {
        return NeededByJournal(work, RealPathOf(work), folder, countUntrusted);
    } catch (const EOrvError&) {
        return true; // journals that cannot be read may need anything
    }
}
