/*
 * Gives the fuzz programs scratch paths that carry the process id, a file writer, and a one-time
 * setup to call before any packing or unpacking.
 */
#include "FuzzSupport.h"

#include "archive/TPacker.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

std::string FuzzScratchFile(const char* tag) {
    struct stat st {};
    std::string dir = stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp";
    return dir + "/orvfuzz-" + tag + "-" + std::to_string(getpid());
}

void WriteFuzzFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    // Empty input skips the write and leaves an empty file; a short write aborts, so a truncated
    // input is not used.
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

void FuzzInitOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    // Program home in a scratch folder: no orvndbm.ini, so the built-in text key is used.
    std::string home = FuzzScratchFile("home");
    mkdir(home.c_str(), 0700);
    setenv("ORVNDBM_HOME", home.c_str(), 1);
    SetPackKeyCost(1, 8);
}
