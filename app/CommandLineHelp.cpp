/*
 * Handles help and version requests ahead of the normal start: the arguments select a text, the
 * text goes to standard output, and the outcome becomes an exit code. An empty text marks "nothing
 * was asked", so both text functions must return something non-empty. A result of -1 lets main
 * carry on, while 0 or 1 ends the process there.
 */
#include "app/CommandLineHelp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef ORVNDBM_VERSION
// Keeps the version line complete when the build defines no version: it then reads "orvndbm
// unknown (Orvane Safekeep)".
#define ORVNDBM_VERSION "unknown"
#endif

std::string OrvndbmUsageText() {
    // The raw string is printed exactly as laid out, line breaks and indentation included. A
    // closing bracket directly followed by a double quote would end it early.
    return R"(Usage: orvndbm [MODE TARGET] [SWITCHES]

Keeps the data files of an Orvane installation safe: backs up its Firebird databases,
memory-table files and plain files into one ".qkp" archive, checks and restores them.
Without a mode word the main window opens (it needs a display).

Modes:
  b   SCRIPT     back up as the backup script says, without any dialog
  ba  SCRIPT     ask whether to back up and for the file name, then back up
  v   SCRIPT     check and repair the data files as the check script says
  r   ARCHIVE    restore the data files from the archive
  c   REVISION   convert the data files to that revision
A relative target is taken relative to the program home. Mode words and switches ignore
letter case; switches start with "-" or "/" and may stand anywhere after the mode word.

Switches:
  -l                 no activity log
  -logex             log every error when it is raised
  -e                 no error boxes (errors are still logged and set the exit code)
  -q                 no progress and no completion message
  -auto              record the automatic backup's date; with b: automatic file name,
                     add to the backup list, rotation
  -i                 v: no completion message
  -bfn FILE          b: the archive to write
  -delc N            b -auto: keep the N newest automatic backups
  -deld N, -delw N, -delm N
                     b -auto: delete automatic backups older than N days, weeks, months
  -noreplace         r: keep existing data files
  -old_rev N, -old_dbrev N
                     r -noreplace: the revisions the restored data come from
  -restoreold FILE   r: restore an older backup of the user's data first
  -install           r: no Cancel button and no completion message
  -defbkpdir DIR     the default backup folder
  -new_rev N         r: the revision to convert the data files to

Environment:
  ORVANE_REGISTRY    the settings store (default ~/.config/Orvane/registry.ini)
  ORVNDBM_HOME       the program home: orvndbm.ini, orvndbm.log, qkpfiles.mt
  ORVNDBM_PASSWORD   an archive password (never taken from the command line)
  XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR
                     where the settings, the program home and the locks live by default

Exit status: 0 on success, 255 after an error (the activity log says which).

  orvndbm --help | -h      this text (--help anywhere on the line: nothing else runs)
  orvndbm --version        the version
See orvndbm(1) and qkp(1).
)";
}

std::string OrvndbmVersionText() {
    return std::string("orvndbm ") + ORVNDBM_VERSION + " (Orvane Safekeep)\n";
}

int AnswerHelpRequest(int argc, const char* const* argv) {
    // "-h" counts only alone: after a mode word it could be a switch's value.
    std::string text;
    if (argc == 2 && std::strcmp(argv[1], "-h") == 0) text = OrvndbmUsageText();
    // The first match wins, because a filled text ends the loop: "--version --help" prints the
    // version. After a lone "-h" the loop does not run at all.
    for (int i = 1; i < argc && text.empty(); ++i) {
        if (std::strcmp(argv[i], "--help") == 0) text = OrvndbmUsageText();
        if (std::strcmp(argv[i], "--version") == 0) text = OrvndbmVersionText();
    }
    if (text.empty()) return -1;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // fwrite may only fill the buffer, so a full disk or closed pipe can first show at the flush.
    // The flush stands first in the condition so that it runs even after a short write.
    if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
        std::fprintf(stderr, "orvndbm: cannot write to standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
