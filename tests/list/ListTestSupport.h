#pragma once

#include "archive/TArchiveWriter.h"
#include "core/TUserInterface.h"
#include "support/TSilentUI.h"
#include "support/TTestInstall.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// A user interface that records what it shows and answers from a script.
class TRecordingUI : public TSilentUI {
public:
    std::vector<std::string> Boxes; // "Title: text"
    bool MakeBackupAnswer = false;
    std::string TypedFileName; // what the make-backup "user" types; empty keeps the proposal
    TMakeBackupRequest SeenRequest;

    TRecordingUI() { FOld = SetUI(this); }
    ~TRecordingUI() override { SetUI(FOld == this ? nullptr : FOld); }

    void ShowMessage(TBoxKind kind, const std::string& text) override {
        Boxes.push_back(std::string(BoxTitle(kind)) + ": " + text);
    }
    uint32_t ShowProgress(const std::string& text, std::function<void(uint32_t)>) override {
        Progress.push_back(text);
        return 1;
    }
    bool AskMakeBackup(TMakeBackupRequest& request) override {
        SeenRequest = request;
        if (!TypedFileName.empty()) request.FileName = TypedFileName;
        request.Comments += " (edited)";
        return MakeBackupAnswer;
    }
    std::vector<std::string> Progress;

private:
    TUserInterface* FOld = nullptr;
};

// A small valid archive with one plain file and the comment.
inline std::string MakeArchive(const std::string& path, const std::string& comment,
                               size_t bytes = 3000) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    TMainSectionParams main;
    main.OutFile = path;
    main.Comments = comment;
    TConfigInfoRecord config;
    WriteArchiveHeader(main, config);
    TSectionParams section;
    section.PackLevel = plFast;
    const std::string source = path + ".src";
    WriteTextFile(source, std::string(bytes, 'x'));
    TArchiveFixedPart fixed;
    fixed.RecordKind = 1;
    AddFileToArchive(source, "%COREPATH%\\db\\data.txt", fixed, TDbExtra{}, main, section, "",
                     nullptr);
    FinishArchive(main);
    std::filesystem::remove(source);
    return path;
}

// Sets a file's modification time to now minus the given number of seconds.
inline void SetAge(const std::string& path, std::chrono::seconds age) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}
