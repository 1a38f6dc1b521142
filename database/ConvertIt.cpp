/*
 * Brings data files up to a revision by running SQL from a script whose section names are revision
 * numbers. ConvertIt reads the section names, keeps and sorts those in range, then walks their
 * entries: a "database" entry picks the target of the "sql" entries after it. A bad section name
 * anywhere in the script therefore stops the run before any SQL has run. ConversionDatabases
 * applies the same range and path rules without connecting, and so yields path strings of the form
 * ConvertIt compares with restoredFiles.
 */
#include "database/ConvertIt.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TInstallPaths.h"
#include "database/TFbConnection.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

#include <algorithm>
#include <memory>

namespace {

struct TStep {
    int Revision = 0;
    // Borrowed from the parsed script, which has to outlive the steps and stay unchanged while
    // they are in use.
    const TIniFile::TSection* Section = nullptr;
};


} // namespace

// The cache folder is where a conversion may keep work files; SQL steps need none.
void ConvertIt(const std::string& scriptFile, int oldRevision, int newRevision, const std::string& corePath,
               const std::string& /*cacheFolder*/, const std::function<void(const std::string&)>& log,
               const std::vector<std::string>* restoredFiles) {
    auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    say(OrvFormat("converting data files from revision %d to %d", oldRevision, newRevision));
    if (newRevision < oldRevision) throw EOrvError(OrvFormat(msg::ConvertDownwards, oldRevision, newRevision));
    // Nothing to convert: the call ends before the script is looked for, so a missing script is no
    // error here.
    if (newRevision == oldRevision) return;
    TIniFile script;
    if (!Platform().FileExists(scriptFile) || !script.LoadFromFile(scriptFile))
        throw EOrvError(OrvFormat(msg::FileNotExists, scriptFile));

    std::vector<TStep> steps;
    for (const auto& section : script.Sections()) {
        auto revision = ParseInteger(section.Name);
        // Checked before the range test, so sections outside the requested range need a valid
        // number too. The upper bound keeps the cast to int below lossless.
        if (!revision || *revision < 0 || *revision > INT32_MAX)
            throw EOrvError(OrvFormat(msg::WrongConversionStep, section.Name, scriptFile));
        // The old revision is excluded and the new one included: from 5 to 8, sections 6, 7 and 8
        // are taken, 5 and 9 are not.
        if (*revision > oldRevision && *revision <= newRevision) steps.push_back({int(*revision), &section});
    }
    // The script may list its sections in any order; those that parse to the same number keep
    // their script order.
    std::stable_sort(steps.begin(), steps.end(), [](const TStep& a, const TStep& b) { return a.Revision < b.Revision; });

    // Statements for one database run on one attachment, each in a transaction of its own
    // so that a later statement sees the metadata an earlier one changed. With a server
    // in the settings the attachment goes there, as every other database step does, and
    // the paths are the server's.
    const std::string user = msg::DefDbUserName;
    const std::string password = ReadDefaultDbPassword();
    const std::string server = ReadDbServer();
    for (const auto& step : steps) {
        say(OrvFormat("conversion step to revision %d", step.Revision));
        // These three start afresh for each section, so a section has to name its database before
        // its first statement, even when the previous one used the same file.
        std::string database;
        std::unique_ptr<TFbConnection> db;
        bool skip = false;
        for (const auto& e : step.Section->Entries) {
            if (SameText(e.Key, "database")) {
                // The finished path is compared with restoredFiles as an exact string, so the
                // caller's paths must have the same native form.
                database = NativePath(ReplaceMacro(e.Value, "%COREPATH%", corePath));
                // Ends the previous attachment at once. The new one is made at the first "sql"
                // entry, so a database that is skipped or has no statements is never opened.
                db.reset();
                skip = restoredFiles &&
                       std::find(restoredFiles->begin(), restoredFiles->end(), database) != restoredFiles->end();
                if (skip)
                    say(OrvFormat("skipping %s: restored from the backup, it is already at revision %d", database,
                                  newRevision));
                else if (restoredFiles)
                    say(OrvFormat("converting %s: kept from the installation at revision %d", database,
                                  oldRevision));
            } else if (SameText(e.Key, "sql")) {
                if (skip) continue;
                if (database.empty())
                    throw EOrvError(OrvFormat(msg::ConversionWithoutDatabase, step.Revision, scriptFile));
                // Attaching happens inside the try as well, so a refused connection is reported
                // with the step and the database, just like a failed statement.
                try {
                    if (!db)
                        db = std::make_unique<TFbConnection>(TFbConnection::ConnectionName(server, database), user,
                                                             password);
                    db->Execute(e.Value);
                } catch (const std::exception& ex) {
                    throw EOrvError(OrvFormat(msg::ConversionStepFailed, step.Revision, database, ex.what()));
                }
            } else {
                throw EOrvError(OrvFormat(msg::WrongConversionKey, e.Key, step.Section->Name, scriptFile));
            }
        }
    }
    say(OrvFormat("data files converted to revision %d", newRevision));
}

std::vector<std::string> ConversionDatabases(const std::string& scriptFile, int oldRevision, int newRevision,
                                             const std::string& corePath) {
    std::vector<std::string> files;
    // A lower new revision gives an empty list here, where ConvertIt raises.
    if (newRevision <= oldRevision) return files;
    TIniFile script;
    if (!Platform().FileExists(scriptFile) || !script.LoadFromFile(scriptFile))
        throw EOrvError(OrvFormat(msg::FileNotExists, scriptFile));
    for (const auto& section : script.Sections()) {
        auto revision = ParseInteger(section.Name);
        if (!revision || *revision < 0 || *revision > INT32_MAX)
            throw EOrvError(OrvFormat(msg::WrongConversionStep, section.Name, scriptFile));
        if (*revision <= oldRevision || *revision > newRevision) continue;
        for (const auto& e : section.Entries) {
            if (!SameText(e.Key, "database")) continue;
            std::string database = NativePath(ReplaceMacro(e.Value, "%COREPATH%", corePath));
            // Keeps the first mention of each path. The sections are not sorted here, so the order
            // is that of the script.
            if (std::find(files.begin(), files.end(), database) == files.end()) files.push_back(database);
        }
    }
    return files;
}
