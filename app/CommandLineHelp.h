#pragma once

#include <string>

// The answers to "--help", "-h" and "--version": given before any start-up step (no settings
// store, no activity log, no lock), printed on standard output, exit code 0.

// The usage text: modes, targets, switches, environment, exit codes.
std::string OrvndbmUsageText();
// "orvndbm <version>" and one line on what it is.
std::string OrvndbmVersionText();
// True when the command line asks only for help or the version; the text is then printed.
bool AnswerHelpRequest(int argc, const char* const* argv);
