#pragma once

#include <functional>
#include <string>
#include <vector>

// Converts the product's data files from one revision to another with the conversion
// script ("<core>/db/convertdb.qdm"), whose format is in docs/conversion-script.md: for
// every revision a section of SQL statements and the database files they run on. The
// steps after oldRevision up to newRevision run in order; the first statement that fails
// raises with the server's message. restoredFiles, when given, are database files that a
// restore has just brought from an archive newer than the data kept beside them: they are
// already current and are skipped; every other database is converted. log receives one
// line per step and one per decision to convert or skip a database.
void ConvertIt(const std::string& scriptFile, int oldRevision, int newRevision, const std::string& corePath,
               const std::string& cacheFolder, const std::function<void(const std::string&)>& log,
               const std::vector<std::string>* restoredFiles);
// The database files the steps after oldRevision up to newRevision run on (native paths,
// each once, in order); the script's errors raise as ConvertIt raises them.
std::vector<std::string> ConversionDatabases(const std::string& scriptFile, int oldRevision, int newRevision,
                                             const std::string& corePath);
