#pragma once

#include <functional>
#include <string>
#include <vector>

// Converts the product's data files from one revision to another with the conversion
// script ("<core>/db/convertdb.qdm"), whose format is in docs/conversion-script.md: for
// every revision a section of SQL statements and the database files they run on. The
// steps after oldRevision up to newRevision run in order; the first statement that fails
// raises with the server's message. restoredFiles, when given, limits the conversion to
// those database files (the others are already at the installed revision). log receives
// one line per step.
void ConvertIt(const std::string& scriptFile, int oldRevision, int newRevision, const std::string& corePath,
               const std::string& cacheFolder, const std::function<void(const std::string&)>& log,
               const std::vector<std::string>* restoredFiles);
