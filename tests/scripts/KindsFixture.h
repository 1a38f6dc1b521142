#pragma once

#include "support/ErrorOf.h"

#include "archive/TScriptTypes.h"
#include "core/TCallbacks.h"
#include "core/TInstallState.h"
#include "support/TScriptedUI.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// A temporary installation for the per-kind handling: its work folder, an archive to add
// to, the status calls and the boxes of the run, and the activity log.
class KindsFixture : public ::testing::Test {
protected:
    struct TStatusCall {
        bool Advance;
        std::string Text;
        bool Error;
    };

    TTestInstall Install;
    TScriptedUI Ui;
    std::string Core, Work, Out;
    TMainSectionParams Main;
    TConfigInfoRecord Config;
    std::vector<TStatusCall> Calls;
    // Asked at every status call; once it has said yes, every later call aborts too (the
    // way the window's abort flag stays set).
    std::function<bool(const TStatusCall&)> AbortWhen;
    bool Aborted = false;
    // Given to the packing of the run's files.
    TPackProgressEvent PackProgress;

    void SetUp() override;
    void TearDown() override;

    TStatusEvent OnStatus();
    // A section read from the keys given, with the defaults of an otherwise empty "_Main".
    TSectionParams Section(const std::string& keys);
    // ProcessSectionFile with this fixture's records and callbacks.
    void Process(const std::string& file, const TSectionParams& section);
    // The file found by the run's scan (a section naming it, with the section's keys) and
    // handled as the run's processing pass handles it.
    void ProcessScanned(const std::string& file, const std::string& keys);

    std::vector<std::string> WorkFolder() const;
    std::string Log() const;
    // The status texts of the default stage texts for a file.
    static std::string Stage(const char* stageText, const std::string& file);
};

// File helpers.
std::string ReadBytes(const std::string& path);
void SetMtime(const std::string& path, int64_t seconds);
int64_t Mtime(const std::string& path);
bool IsReadOnly(const std::string& path);
void MakeReadOnly(const std::string& path, bool readOnly);
