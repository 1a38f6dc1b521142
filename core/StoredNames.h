#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Stored names of archive records and what they become on this system. The backup
// checks every name it stores with the same rules the restore applies, so an archive
// the backup calls good is one the restore accepts.

// Why a stored name gives no usable destination here; empty when it gives one. Refused:
// NUL bytes and control characters, Windows drive and network paths, names that are not
// a full path once "%COREPATH%" is replaced, "." and ".." elements, elements longer
// than the system's limit for a name (NAME_MAX bytes), and names ending in a separator.
std::string StoredNameProblem(const std::string& storedName, const std::string& corePath);

// The destination of a stored name: "%COREPATH%" replaced by the core path, "\"
// separators made "/". A name StoredNameProblem refuses raises "The backup file holds the
// name %s, ..." (the name shown printable) before anything is written.
std::string StoredNameToPath(const std::string& storedName, const std::string& corePath);

// Whether a file or folder name of this system can be stored and restored as itself: it
// holds no "\" (archives separate folders with it) and no control character.
bool IsStorableName(const std::string& name);

// True when path is folder or lies below it (both native, without a trailing "/").
bool IsWithinFolder(const std::string& path, const std::string& folder);

// A destination as written, in the form destinations are compared by: native separators,
// no doubled separators, "." elements or trailing "/"; links are not followed.
std::string LexicalPath(const std::string& path);

// Platform().ResolveLinks of a native path without a trailing "/", with each folder
// resolved once per instance: a name whose last part is no link leads to where its folder
// leads, plus that part. An instance is one look at the installation: a folder changed
// after its first name was resolved goes unnoticed until the next instance (or Forget()).
class TLinkResolver {
public:
    // noLink, when given, is set when the last part was seen to be no link (the result is
    // then its folder's resolution plus that part).
    // A name in a folder that was not there at its first name is no link either (nothing
    // is looked at for it).
    std::string Resolve(const std::string& path, bool* noLink = nullptr);
    void Forget() {
        FFolders.clear();
        FAbsent.clear();
    }
    // Each folder resolved so far and where it leads ("" when it could not be resolved).
    const std::unordered_map<std::string, std::string>& Folders() const { return FFolders; }

private:
    std::unordered_map<std::string, std::string> FFolders; // folder -> ResolveLinks of it
    std::unordered_set<std::string> FAbsent;               // of those, the ones not there
};

// The folders a restore clears (their destinations as LexicalPath gives them). The clear
// moves a folder aside with everything in it before anything is written at or below it, so
// whatever links stood below it are gone by then: a name below it is written as the plain
// name it is, where the folder itself leads.
class TClearedFolders {
public:
    void Add(const std::string& lexicalFolder) { FFolders.insert(lexicalFolder); }
    bool Empty() const { return FFolders.empty(); }
    // The outermost cleared folder that lexicalPath lies strictly below; empty when none.
    std::string Holding(const std::string& lexicalPath) const;

private:
    std::unordered_set<std::string> FFolders;
};

// Where a restore writes the destination lexicalPath (a file, or a folder it makes), with
// the links resolved as the restore meets them: below a cleared folder only the links up to
// that folder count (resolve(folder) plus the rest of the name), elsewhere every link along
// the name (resolve(lexicalPath)). resolve gives a path with its links resolved, without a
// trailing "/", empty when it cannot; so does this. The restore judges its destinations by
// it, and the backup the destinations of the names it stores, so that both find the same
// two names meeting at one place.
std::string RestoredPlace(const std::string& lexicalPath, const TClearedFolders& cleared,
                          const std::function<std::string(const std::string&)>& resolve);

// Where a restore on this system may write, judged with the links along a path resolved:
// below the core, but never in the program's work folder ("<core>/cache/dbm") nor a folder
// that holds it; outside the core only in the folders that "restoreoutside" of section
// [main] of orvndbm.ini lists (or that the user agrees to in an interactive run). The
// restore judges every destination by it, and the backup where each link it follows
// leads, so that the backup never stores a name through a link that the restore refuses.
class TRestorePlaces {
public:
    enum class TVerdict {
        Inside,   // below the core
        Allowed,  // outside it, in an allowed folder
        Reserved, // the work folder, in it, or a folder that holds it
        Program,  // outside the core, the program home or in it, the settings store or the
                  // journal key, or a folder holding one: "restoreoutside" never allows them
        Outside,  // outside the core and every allowed folder
    };
    // Raises "Directory %s does not exist" when the core's links cannot be resolved.
    explicit TRestorePlaces(const std::string& corePath);

    // lexical: the destination as written, real: where its links lead (both native,
    // without a trailing "/"). folder: it names a folder rather than a file (for a file,
    // its folder must be an allowed one).
    TVerdict Judge(const std::string& lexical, const std::string& real, bool folder) const;

    const std::string& RealCore() const { return FRealCore; }
    const std::string& Work() const { return FWork; } // as configured
    // The program's own folder that a Program verdict for the destination names.
    std::string ProgramPlaceOf(const std::string& lexical, const std::string& real) const;
    // Folders (links resolved) allowed besides the setting's.
    void Allow(const std::vector<std::string>& folders);
    // The folders of "restoreoutside", each with its links resolved.
    static std::vector<std::string> AllowedOutsideFolders();

private:
    std::string FRealCore; // links resolved
    std::string FWork;
    std::string FRealWork; // links resolved
    std::vector<std::string> FAllowed;
    // The program's own places, each with whether what lies in it is kept too (the program
    // home, the store, the key) or only the place itself (the store's folder).
    std::vector<std::pair<std::string, bool>> FProgram;
};
