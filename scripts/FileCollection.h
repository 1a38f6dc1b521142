#pragma once

class TPackAhead;

#include "archive/TScriptTypes.h"
#include "core/TCallbacks.h"
#include "core/TInstallState.h"
#include "scripts/TCollectedFile.h"
#include "scripts/TRunFileList.h"

#include <cstdint>
#include <string>
#include <vector>

class TIniFile;

// Turning script sections into files: the section's mask, the files it matches, the
// stored names of files and folders in the archive, and the two passes of a run over
// the sections (counting, then processing).
//
// Paths handed out are native paths. Stored names always separate folders with "\" so
// that archives move between systems.

// The name under which path (a file, or a folder without trailing separator) is stored:
// the section's filename template with "%FILENAME%" (the last path element), then
// "%ABSPATH%" (the folder with a trailing "\", letter case as found), then "%RELPATH%"
// replaced. "%RELPATH%" is the folder with the core path at its start replaced by
// "%COREPATH%"; it keeps the folder's letter case where file names are case-sensitive and
// is lower-cased where they are not (Platform().NamesIgnoreCase()).
std::string ExpandStoredName(const std::string& path, const TConfigInfoRecord& config,
                             const TSectionParams& section);

// The section's name with "%COREPATH%" replaced, resolved against the script's srcdir;
// its last element is the name pattern, the rest the folder to search.
std::string SectionMask(const std::string& sectionName, const TConfigInfoRecord& config,
                        const TMainSectionParams& main);

// The name under which the collection stores path: ExpandStoredName, refused with a
// clear error naming the file, the section and the reason when the restore could not use
// it ("..", a relative name, a drive letter, ...), or when the path holds a "\", a
// control character or one of the macros "%COREPATH%", "%RELPATH%" and "%ABSPATH%",
// which a stored name cannot carry as themselves.
std::string StoredNameFor(const std::string& path, const TConfigInfoRecord& config,
                          const TSectionParams& section, const std::string& sectionName);

// Whether a file name matches a pattern the way the Windows file search matches it,
// without regard to letter case (A-Z): "*" any run of characters, "?" one character, but
// a "?" (or a run of them) before a "." or at the end of the pattern also matches nothing
// there ("??.txt" matches "a.txt"); a trailing "." matches a name without a dot ("*."
// matches names without an extension); a trailing ".*" also matches a name without a dot
// (so "*.*" matches every name). Hidden names are not treated specially.
bool MatchesFileMask(const std::string& name, const std::string& pattern);

// Appends to list the path of every regular file that matches mask; with the section's
// scansubdirs, then the matches of every subfolder, depth first, and last those of the
// subfolders reached through links, in the order met. No folder is searched twice (a link
// to a folder searched already, or back up the tree, is skipped with a log line) and none
// of /proc, /sys and /dev is entered (see TFolderWalkGuard). When writeDirRecords is
// set and the section clears folders, appends a folder record (kind 5) to the archive for
// each subfolder met. The run's archive (main.OutFile: by that name, a hard link or a link
// to it) is never in the list; it is left out with a log line when writeDirRecords is set.
// A folder that does not exist yields nothing; one that exists but cannot be listed raises
// "Error reading directory %s. %s".
// Every folder is walked as a handle held open (a subfolder opened beneath its parent's,
// never through a link put at its name since its listing: that, or a subfolder gone by then,
// raises "Error reading directory %s. %s"); held, when given, gets each file of list with
// the folder it was found in, to be read beneath it (TCollectedFile).
void CollectFiles(const std::string& mask, std::vector<std::string>& list,
                  const TSectionParams& section, const TConfigInfoRecord& config,
                  const TMainSectionParams& main, bool writeDirRecords,
                  const std::string& sectionName = std::string(), std::vector<TCollectedFile>* held = nullptr);

// Notes in files the folder of every section that clears it, as the archive will name it
// (files.Cleared()): a restore clears those before it writes below them, so the stored names
// below them are judged as plain names. Before the counting pass.
void NoteClearedFolders(const TIniFile& ini, const TMainSectionParams& main, const std::vector<std::string>& sections,
                        const TConfigInfoRecord& config, TRunFileList& files);

// The counting pass for one section: adds its files to the run's list (each once).
// "No such files found: %s" (the section name) when failnofile is set and nothing matches.
// Every stored name is checked (StoredNameFor), and refused when another file of the run
// is stored under a name that restores to the same place, judged as the restore judges it
// (RestoredPlace, with the folders NoteClearedFolders noted); both passes check this.
void CountSectionFiles(const TIniFile& ini, const TMainSectionParams& main,
                       const std::string& sectionName, const TConfigInfoRecord& config,
                       TRunFileList& files);

// The processing pass for one section: writes the folder records of a clearing section,
// then hands every matched file not yet in the run's list to ProcessSectionFile and adds it
// to the list. total is the run's file count for onFileProgress.
void ProcessSection(const TIniFile& ini, const TMainSectionParams& main,
                    const std::string& sectionName, const TConfigInfoRecord& config,
                    TRunFileList& files, const TStatusEvent& onStatus,
                    const TPackProgressEvent& onPackProgress, const std::string& password,
                    int total, const TFileProgressEvent& onFileProgress, uint32_t progressWindow,
                    TPackAhead* ahead = nullptr);
