#pragma once

#include "core/OrvFormat.h"

#include "archive/TScriptTypes.h"

#include <string>
#include <vector>

class TIniFile;

// Reading a backup script: the "_Main" section with the run's settings and the defaults
// of every other section, and the file-group sections, each named after its file mask.
// Keyword values are compared after ASCII lower-casing; macro names in exact letter case.
// Every failure raises EOrvError and leaves the caller's record untouched.

inline constexpr const char* MainSectionName = "_Main";

// Raises "Wrong value of parameter ..." when the key is present and its lower-cased value
// is none of the allowed keywords. A missing key passes; a blank one fails.
void CheckParamValue(const TIniFile& ini, const std::string& sectionName, const std::string& key,
                     const std::vector<std::string>& allowed);

// Reads "_Main". A non-empty outFileOverride replaces the "outfile" key. Reads the
// installation record from the settings store (its errors pass through) for the core path
// and the revision defaults.
void ReadMainSection(const TIniFile& ini, const std::string& outFileOverride,
                     TMainSectionParams& main);

// Reads one file-group section with main giving the defaults.
void ReadSectionParams(const TIniFile& ini, const std::string& sectionName,
                       const TMainSectionParams& main, TSectionParams& section);

// Appends the names of all sections but "_Main" (any letter case), in file order.
void GetScriptSections(const TIniFile& ini, std::vector<std::string>& list);
