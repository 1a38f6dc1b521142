#pragma once

#include "archive/TArchiveReader.h"
#include "archive/TArchiveWriter.h"
#include "archive/TPacker.h"
#include "core/TOVFileStream.h"
#include "support/ErrorOf.h"
#include "support/TTestInstall.h"
#include "support/TestHelpers.h"

#include <cstdint>
#include <string>
#include <vector>

// Helpers of the archive tests: a temporary installation, script records for the writer and
// raw byte access to archives.
class TArchiveFixture {
public:
    TArchiveFixture() : Archive(Install.Path("test.qkp")) { Main.OutFile = Archive; }

    TTestInstall Install;
    std::string Archive;
    TMainSectionParams Main;
    TConfigInfoRecord Config;

    // Writes a source file below the installation and returns its path.
    std::string Source(const std::string& name, const std::string& content) const;
    TSectionParams Section(uint8_t packLevel = plFast) const;
    // Adds a file record of the kind (1 to 3) with the section's texts.
    TArchiveFixedPart AddFile(const std::string& path, const std::string& storedName, uint8_t kind,
                              const TSectionParams& section, const std::string& password = "",
                              const TPackProgressEvent& progress = nullptr, const TDbExtra& extra = {}) const;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Recomputes the checksum at offset 12 so a deliberately changed archive passes it.
void FixArchiveCrc(std::vector<uint8_t>& bytes);
// Unpacks the record at the stream's position (after ReadArchiveRecord) into a file.
int32_t UnpackTo(TOVFileStream& archive, const TArchivedFile& rec, const std::string& dest,
                 const std::string& password = "");
