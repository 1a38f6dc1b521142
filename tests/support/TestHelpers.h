#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <string>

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
