#pragma once

#include "core/TInstallState.h"
#include "platform/TIniFile.h"
#include "scripts/ScriptReader.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

// A temporary installation with helpers to read scripts and make files below it.
class ScriptFixture : public ::testing::Test {
protected:
    TTestInstall Install;

    static TIniFile Script(const std::string& text) { return TIniFile::Parse(text); }

    TMainSectionParams Main(const std::string& text, const std::string& outFile = "") {
        TMainSectionParams m;
        ReadMainSection(Script(text), outFile, m);
        return m;
    }

    TConfigInfoRecord Config() {
        TConfigInfoRecord c;
        ReadConfigInfo(c);
        return c;
    }

    // Creates a file (and its folders) below the installation root.
    std::string MakeFile(const std::string& rel, const std::string& text = "data") {
        std::string path = Install.Path(rel);
        WriteTextFile(path, text);
        return path;
    }
    std::string MakeDir(const std::string& rel) {
        std::string path = Install.Path(rel);
        std::filesystem::create_directories(path);
        return path;
    }
};
