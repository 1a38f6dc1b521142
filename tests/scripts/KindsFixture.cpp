/*
 * Gives tests a temporary installation and records what handling a file reports. SetUp fills the
 * main and config records that the later calls pass on. Process handles a file with a section
 * already read, while ProcessScanned starts from script text and goes through the scan. Both
 * report through OnStatus, which fills Calls and decides on aborts.
 */
#include "KindsFixture.h"

#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "platform/TIniFile.h"
#include "scripts/FileCollection.h"
#include "scripts/ScriptReader.h"
#include "scripts/SectionFile.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace fs = std::filesystem;

void KindsFixture::SetUp() {
    Core = Install.Core();
    Work = Core + "/cache/dbm";
    fs::create_directories(Work); // the run makes it before any file is handled
    Out = Install.Path("out.qkp");
    ReadConfigInfo(Config);
    ReadMainSection(TIniFile::Parse("[_Main]\n"), Out, Main);
    OpenLogFile();
}

void KindsFixture::TearDown() {
    CloseLogFile();
}

TStatusEvent KindsFixture::OnStatus() {
    return [this](bool advance, bool& abort, const std::string& text, bool error) {
        TStatusCall c{advance, text, error};
        // Recorded before AbortWhen is asked, so the call that triggers an abort is in Calls too.
        // To carry on after an abort, a test must reset Aborted as well as AbortWhen.
        Calls.push_back(c);
        if (!Aborted && AbortWhen && AbortWhen(c)) Aborted = true;
        abort = Aborted;
    };
}

TSectionParams KindsFixture::Section(const std::string& keys) {
    TIniFile ini = TIniFile::Parse("[_Main]\n[S]\n" + keys);
    TSectionParams s;
    ReadSectionParams(ini, "S", Main, s);
    return s;
}

void KindsFixture::Process(const std::string& file, const TSectionParams& section) {
    ProcessSectionFile(file, Main, section, Config, OnStatus(), PackProgress, "");
}

void KindsFixture::ProcessScanned(const std::string& file, const std::string& keys) {
    // The file's path doubles as the section name.
    const TIniFile ini = TIniFile::Parse("[_Main]\n[" + file + "]\n" + keys);
    TRunFileList files;
    ProcessSection(ini, Main, file, Config, files, OnStatus(), PackProgress, "", 1, nullptr, 0);
}


std::vector<std::string> KindsFixture::WorkFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Work))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::string KindsFixture::Log() const {
    return ReadTextFile(LogFilePath());
}

std::string KindsFixture::Stage(const char* stageText, const std::string& file) {
    return OrvFormat(stageText, file);
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void SetMtime(const std::string& path, int64_t seconds) {
    // Access and modification time both get whole seconds.
    struct timespec t[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

int64_t Mtime(const std::string& path) {
    struct stat st {};
    // -1 means the file could not be examined.
    if (stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_mtime);
}

bool IsReadOnly(const std::string& path) {
    struct stat st {};
    // A missing file also gives false; only the owner's write bit counts.
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

void MakeReadOnly(const std::string& path, bool readOnly) {
    // A failed assertion leaves only this helper; the calling test runs on.
    ASSERT_EQ(chmod(path.c_str(), readOnly ? 0444 : 0644), 0) << path;
}
