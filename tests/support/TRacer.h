#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Another process racing an operation of the program (tests/support/racer/Racer.cpp): while
// it runs, every file or folder the operation touches below the watched folders may be
// swapped for a symbolic link to a bait outside them and, after a short spin, swapped back.
//
// The bait lies in the test's temporary root ("bait/": a folder with files and a subfolder,
// and a file). Its whole state is taken before the racer starts and again after it stops,
// and inotify watches it meanwhile, so that anything the operation does to it through a
// link (opened, read, written, made, moved, deleted, its mode or owner changed) is an
// escape. An escape is what the racer is there to find: a check by path before an act by
// path.
//
// Start() returns once every watch is in place; Stop() ends the racer (it also ends by itself
// at its bounds) and judges the bait.
class TRacer {
public:
    struct TOptions {
        int Every = 1;       // act on every Nth event
        long Spin = 0;       // loops spun between a swap and its way back
        int Millis = 8000;   // the racer's own bound in time
        int MaxSwaps = 400;  // and in swaps
        // The user and group to race as (the bait and the racer's stash are given to them); -1:
        // this process's. Only root can race as another user.
        uid_t Uid = uid_t(-1);
        gid_t Gid = gid_t(-1);
    };
    struct TResult {
        long Events = 0;  // events seen below the watched folders
        long Acted = 0;   // events on a file or folder that was there to swap
        long Swaps = 0;   // swaps made
        long Back = 0;    // swaps undone
        long Denied = 0;  // swaps the racer's user was not allowed
        long Left = 0;    // swaps that could not be undone (the link had been moved away)
        // "swap N EVENT PATH" for each swap, in order, and among them "escape EVENT PATH during
        // swap N (EVENT PATH)" for what reached the bait through that swap's link.
        std::vector<std::string> SwapLines;
        std::vector<std::string> Escapes;   // what happened to the bait, one line each
        std::string Summary() const;
    };

    // root: the test's temporary root, where the bait and the racer's stash are made;
    // watched: the folders raced, each with everything below it.
    TRacer(const std::string& root, std::vector<std::string> watched, const TOptions& options);
    ~TRacer();
    TRacer(const TRacer&) = delete;
    TRacer& operator=(const TRacer&) = delete;

    void Start();
    TResult Stop();

    const std::string& BaitFolder() const { return FBaitDir; }
    const std::string& BaitFile() const { return FBaitFile; }

    // The racer as another user: the one named, when this process is root and it exists
    // (uid and gid set); false otherwise.
    static bool OtherUser(const std::string& name, uid_t& uid, gid_t& gid);

private:
    std::string FRoot, FBait, FBaitDir, FBaitFile, FStash;
    std::vector<std::string> FWatched;
    TOptions FOptions;
    std::vector<std::string> FBaitState;
    int FBaitNotify = -1;
    std::map<int, std::string> FBaitWatches; // by watch descriptor
    pid_t FPid = -1;
    int FToRacer = -1, FFromRacer = -1;
};

// The racer program.
std::string RacerBinary();
