#include "restore/TRestoreDestinations.h"

#include "archive/TArchiveReader.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/StoredNames.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "core/TOVFileStream.h"
#include "core/TUserInterface.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"
#include "restore/ArchiveExtraction.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace {

TOutsideRule Rule = TOutsideRule::Refuse;

std::string Trimmed(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string ParentOf(const std::string& path) {
    const size_t cut = path.rfind('/');
    if (cut == std::string::npos) return std::string();
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

// The same as a view into path.
std::string_view ParentView(std::string_view path) {
    const size_t cut = path.rfind('/');
    if (cut == std::string_view::npos) return std::string_view();
    return cut == 0 ? std::string_view("/") : path.substr(0, cut);
}

} // namespace

void SetOutsideRule(TOutsideRule rule) { Rule = rule; }
TOutsideRule OutsideRule() { return Rule; }

TRestoreDestinations::TRestoreDestinations(const std::string& corePath) : FPlaces(corePath) {}

std::string TRestoreDestinations::Resolve(const std::string& path) {
    bool noLink = false;
    std::string real = FLinks.Resolve(path, &noLink);
    if (noLink && FKeepNoLinks) FNoLinks.insert(path);
    return real;
}

void TRestoreDestinations::Report(TJudgedPlaces& judged) {
    TPlatform& p = Platform();
    for (const auto& [folder, real] : FLinks.Folders()) {
        if (real.empty()) continue;
        std::string identity = p.FolderIdentity(real);
        if (!identity.empty()) judged.Folders[folder] = {real, std::move(identity)};
    }
    if (judged.NoLinks.empty()) judged.NoLinks.swap(FNoLinks);
    else judged.NoLinks.insert(FNoLinks.begin(), FNoLinks.end());
}

std::string TRestoreDestinations::Check(const std::string& storedName, const std::string& realName,
                                        bool folderRecord, const TClearedFolders* cleared) {
    const std::string lexical = Trimmed(NativePath(realName));
    const bool belowClear = cleared && !cleared->Empty() && !cleared->Holding(LexicalPath(lexical)).empty();
    const std::string real =
        belowClear ? RestoredPlace(LexicalPath(lexical), *cleared, [this](const std::string& p) { return Resolve(p); })
                   : Trimmed(Resolve(lexical));
    if (real.empty()) {
        // A data file that is a link to nothing: named as such, not as an unusable name.
        if (!folderRecord && !belowClear && Platform().IsSymbolicLink(lexical))
            throw EOrvError(OrvFormat(msg::LinkLeadsNowhere, lexical, std::string("a missing file or a loop")));
        throw EOrvError(OrvFormat(msg::UnusableStoredName, storedName));
    }
    switch (FPlaces.Judge(lexical, real, folderRecord)) {
    case TRestorePlaces::TVerdict::Reserved: {
        // Named for what it is: the installation itself, a folder that holds the work
        // folder, or a place in the work folder.
        const std::string& core = FPlaces.RealCore();
        const std::string& work = FPlaces.Work();
        if (real == core || lexical == core)
            throw EOrvError(OrvFormat(msg::InstallationStoredName, storedName, core));
        if (!IsWithinFolder(lexical, work) && !IsWithinFolder(real, work) &&
            (IsWithinFolder(work, lexical) || IsWithinFolder(work, real)))
            throw EOrvError(OrvFormat(msg::HoldingReservedStoredName, storedName, work));
        throw EOrvError(OrvFormat(msg::ReservedStoredName, storedName, work));
    }
    case TRestorePlaces::TVerdict::Program:
        throw EOrvError(OrvFormat(msg::ProgramPlaceStoredName, storedName, FPlaces.ProgramPlaceOf(lexical, real)));
    case TRestorePlaces::TVerdict::Inside:
    case TRestorePlaces::TVerdict::Allowed:
        return real;
    case TRestorePlaces::TVerdict::Outside:
        break;
    }
    const std::string folder = folderRecord ? real : Trimmed(ExtractFileDir(real));
    // Looked up, not searched: an archive may hold many thousands of files outside.
    const std::string shown = folder.empty() ? "/" : folder;
    if (FNotAllowedFolders.insert(shown).second) FNotAllowed.push_back({shown, storedName});
    return real;
}

void TRestoreDestinations::Settle(TOutsideRule rule) const {
    if (FNotAllowed.empty()) return;
    switch (rule) {
    case TOutsideRule::Note:
        for (const auto& o : FNotAllowed)
            WriteLog(OrvFormat("%s lies outside the installation (%s); a restore needs it allowed", o.StoredName,
                               o.Folder));
        return;
    case TOutsideRule::Refuse: {
        const auto& o = FNotAllowed.front();
        throw EOrvError(OrvFormat(msg::OutsideStoredName, o.StoredName, FPlaces.RealCore(), o.Folder, SettingsFilePath()));
    }
    case TOutsideRule::Ask: {
        std::string list;
        for (const auto& o : FNotAllowed) list += o.Folder + "\r\n";
        if (!UI().AskYesNo(OrvFormat(msg::OutsideQuestion, FPlaces.RealCore(), list))) throw EOrvError(msg::OutsideRefused);
        WriteLog("the user allowed restoring outside the installation into: " + FlattenLogText(list));
        return;
    }
    }
}

void TRestoreDestinations::Allow(const std::vector<std::string>& folders) { FPlaces.Allow(folders); }

void CheckArchiveDestinations(TOVFileStream& archive, uint16_t recordVersion, const std::string& corePath,
                              TOutsideRule rule, std::vector<std::string>* allowedOutside,
                              const std::vector<std::string>& alreadyAllowed, bool clearsApply,
                              TJudgedPlaces* judged) {
    const int64_t start = archive.Position();
    TRestoreDestinations destinations(corePath);
    destinations.Allow(alreadyAllowed);
    if (judged) destinations.KeepNoLinks();
    try {
        const int64_t size = archive.Size();
        // The records first: a folder to clear may come after the records below it, and
        // changes where they go.
        struct TRecordName {
            std::string Name;
            uint8_t Kind;
        };
        std::vector<TRecordName> records;
        TClearedFolders clears;
        bool anyClear = false;
        {
            TArchivedFile rec;
            while (archive.Position() < size) {
                ReadArchiveRecord(archive, recordVersion, rec);
                if (rec.RecordKind == rkManifest) {
                    archive.Seek(rec.PackedSize, 1);
                    continue;
                }
                const bool folder = rec.RecordKind == rkEmptyDir || rec.RecordKind == rkCreateDir;
                if (clearsApply && rec.RecordKind == rkEmptyDir && StoredNameProblem(rec.Name, corePath).empty())
                    clears.Add(LexicalPath(RestoredPathOf(rec.Name, corePath)));
                records.push_back({std::move(rec.Name), rec.RecordKind});
                anyClear = anyClear || rec.RecordKind == rkEmptyDir;
                if (!folder) archive.Seek(rec.PackedSize, 1);
            }
        }
        struct TDestination {
            std::string Stored, Lexical, Real;
            bool Folder;
        };
        // (Lexical only where a folder is cleared: nothing else needs it.) Never grows past
        // its reserve: the look-ups below hold views of its strings.
        std::vector<TDestination> destinationsOf;
        destinationsOf.reserve(records.size());
        // Where each file record goes, links resolved, and the one that goes there (its index
        // in destinationsOf): two records for one place would leave only the last of them.
        std::unordered_map<std::string_view, size_t> files;
        files.reserve(records.size());
        // The folders to clear, by where they are (links resolved): index into destinationsOf.
        std::multimap<std::string, size_t> cleared;
        for (TRecordName& rec : records) {
            const bool folder = rec.Kind == rkEmptyDir || rec.Kind == rkCreateDir;
            const std::string realName = RestoredPathOf(rec.Name, corePath);
            // A folder to clear is judged where its links lead when its turn comes (another
            // clear may come after it); what is written below one, as the plain name it is.
            std::string real =
                destinations.Check(rec.Name, realName, folder, rec.Kind == rkEmptyDir ? nullptr : &clears);
            if (rec.Kind == rkEmptyDir) cleared.emplace(real, destinationsOf.size());
            destinationsOf.push_back(
                {std::move(rec.Name), anyClear ? LexicalPath(realName) : std::string(), std::move(real), folder});
            const TDestination& d = destinationsOf.back();
            if (!folder) {
                const auto [it, added] = files.emplace(d.Real, destinationsOf.size() - 1);
                if (!added)
                    throw EOrvError(OrvFormat(msg::DuplicateStoredName, PrintableText(d.Real),
                                              PrintableText(destinationsOf[it->second].Stored),
                                              PrintableText(d.Stored)));
            }
        }
        // A place the archive fills twice over: a folder record where a file record goes,
        // or any record below a file record's place. The restore would only find it out
        // half-way, as a file it did not expect.
        // The folders above destinations already walked up from, each found to be no file's
        // place (nor any folder above it).
        std::unordered_set<std::string_view> walked;
        for (const auto& d : destinationsOf) {
            if (d.Folder) {
                const auto it = files.find(d.Real);
                if (it != files.end())
                    throw EOrvError(OrvFormat(msg::FileAndFolderStoredName, PrintableText(d.Real),
                                              PrintableText(destinationsOf[it->second].Stored),
                                              PrintableText(d.Stored)));
            }
            for (std::string_view at = ParentView(d.Real); !at.empty() && at != "/" && walked.insert(at).second;
                 at = ParentView(at)) {
                const auto file = files.find(at);
                if (file != files.end())
                    throw EOrvError(OrvFormat(msg::BelowFileStoredName, PrintableText(d.Stored),
                                              PrintableText(std::string(at)),
                                              PrintableText(destinationsOf[file->second].Stored)));
            }
        }
        // A folder to clear takes everything in it where it is, links resolved: a record
        // that goes there under a name not below the folder's own (the folder is a link to
        // another restored folder, or the record's file a link into the folder) would be
        // lost with it, or lose what it replaces.
        if (!cleared.empty()) {
            for (const auto& d : destinationsOf) {
                for (std::string at = d.Real; !at.empty(); at = ParentOf(at)) {
                    auto [from, to] = cleared.equal_range(at);
                    for (auto c = from; c != to; ++c) {
                        const TDestination& clear = destinationsOf[c->second];
                        if (!IsWithinFolder(d.Lexical, clear.Lexical))
                            throw EOrvError(OrvFormat(msg::ClearedFolderHoldsDestination, PrintableText(clear.Stored),
                                                      PrintableText(clear.Real), PrintableText(d.Stored)));
                    }
                    if (at == "/") break;
                }
            }
        }
    } catch (...) {
        archive.SetPosition(start);
        throw;
    }
    archive.SetPosition(start);
    destinations.Settle(rule);
    if (judged) destinations.Report(*judged);
    if (allowedOutside)
        for (const auto& o : destinations.NotAllowed()) allowedOutside->push_back(o.Folder);
}
