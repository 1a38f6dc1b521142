#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// Small helpers every test program may use.

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// size bytes of xorshift noise from seed: the same bytes for the same seed, and data that
// packs poorly.
inline std::string RandomText(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

// Threads of this process that would take the signal now (it is not in their blocked
// set), by their ids.
inline std::vector<std::string> ThreadsTakingSignal(int sig) {
    std::vector<std::string> taking;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.compare(0, 7, "SigBlk:") != 0) continue;
                const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
                if (!(blocked & (1ull << (sig - 1)))) taking.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return taking;
}

// Threads of this process.
inline int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
