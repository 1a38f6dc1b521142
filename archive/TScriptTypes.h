#pragma once

#include <cstdint>
#include <string>

// What a backup script says, as the archive writer takes it (scripts/ScriptReader fills it).
// The keyword enumerations: the ordinals matter, the header type is stored in archives and
// the pack level selects the packing settings.
enum TFileType : uint8_t { ftFile = 0, ftQdb = 1, ftQmt = 2, ftIgnore = 3, ftVerQdb = 4, ftVerQmt = 5 };
enum THeaderType : uint8_t { htFile = 0, htQdb = 1, htQmt = 2 };
enum TPackLevel : uint8_t { plFast = 0, plNormal = 1, plMax = 2, plUltra = 3, plDev = 4 };
enum TCryptPasswordType : uint8_t { cptNo = 0, cptHere = 1, cptAsk = 2 };

// The "_Main" section of a backup script as read.
struct TMainSectionParams {
    std::string IniName;
    std::string BaText;
    std::string RaText;
    std::string VaText;
    std::string AaText;
    std::string OaText;
    std::string CaText;
    std::string DefName;
    std::string OutFile;
    uint8_t DefType = ftFile;
    uint8_t DefHeaderType = htFile;
    std::string DefFileName;
    bool DefScanSubDirs = false;
    int32_t DefPageSize = 0;
    bool DefUseAllSpace = true;
    std::string DefStatusText;
    std::string DefUserName;
    std::string DefPassword;
    std::string DefRestUserName;
    std::string DefRestPassword;
    uint8_t DefPackLevel = plNormal;
    uint8_t CryptPasswordType = cptNo;
    std::string CryptPassword;
    int32_t CrcBlock = 1048576;
    std::string Comments;
    std::string DstDir;
    std::string SrcDir;
    bool DefFailNoFile = true;
    int32_t DbRevision = 0;
    int32_t Revision = 0;
    std::string RevisionName;
};

// One file-group section of a backup script as read. The section's own name is its mask.
struct TSectionParams {
    std::string Name;
    uint8_t FileType = ftFile;
    uint8_t HeaderType = htFile;
    std::string FileName;
    bool ScanSubDirs = false;
    int32_t PageSize = 0;
    bool UseAllSpace = true;
    std::string StatusText;
    std::string UserName;
    std::string Password;
    std::string RestUserName;
    std::string RestPassword;
    uint8_t PackLevel = plNormal;
    bool ClearDir = false;
    std::string Comments;
    bool FailNoFile = true;
    std::string RunProc;
};
