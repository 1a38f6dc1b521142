#pragma once

#include <string>

// The answers to "--help", "-h" and "--version": given before any start-up step (no settings
// store, no activity log, no lock), printed on standard output, exit code 0.

// The usage text: modes, targets, switches, environment, exit codes.
std::string OrvndbmUsageText();
// "orvndbm <version>" and one line on what it is.
std::string OrvndbmVersionText();
// When the command line asks for help ("--help" or "--version" anywhere, "-h" alone), prints
// the text and returns the exit code (0, or 1 when standard output cannot take it); -1 for
// any other command line, which then runs as usual.
int AnswerHelpRequest(int argc, const char* const* argv);
