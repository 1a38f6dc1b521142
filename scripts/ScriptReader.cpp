/*
 * Turns the text of a parsed script into typed parameter records. The "_Main" section is read
 * first, its gaps filled from built-in texts and the installation record, and its record then
 * supplies the defaults when each file-group section is read. Both readers check keyword and
 * yes/no keys before converting anything, because the small read helpers treat an unknown yes/no
 * word as false. Each fills a local record and moves it out at the end.
 */
#include "scripts/ScriptReader.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TInstallPaths.h"
#include "core/TInstallState.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"
#include "scripts/ScriptKeywords.h"

#include <limits>

namespace {

constexpr const char* CorePathMacro = "%COREPATH%";
constexpr const char* DstDirMacro = "%DSTDIR%";
constexpr int32_t DefCrcBlock = 1048576;

// Gives a boolean default the text form a script would use, so a missing key and a written one go
// through the same comparison.
const char* YesNo(bool value) {
    return value ? "yes" : "no";
}

// After lower-casing, exactly "yes" is true; any other value read is false.
bool ReadBool(const TIniFile& ini, const std::string& section, const std::string& key, bool def) {
    return LowerCase(ini.ReadString(section, key, YesNo(def))) == "yes";
}

// A missing key, a value that is not an integer or one outside 32 bits gives def.
int32_t ReadInt32(const TIniFile& ini, const std::string& section, const std::string& key,
                  int32_t def) {
    // Read as 64 bits so that the range can be tested before narrowing: 3000000000 gives def,
    // where a plain cast would turn it into -1294967296.
    int64_t v = ini.ReadInteger(section, key, def);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return def;
    return int32_t(v);
}

// The default is lower-cased along with a written value, since the StrTo... converters match
// exactly.
std::string ReadKeyword(const TIniFile& ini, const std::string& section, const std::string& key,
                        const std::string& def) {
    return LowerCase(ini.ReadString(section, key, def));
}

} // namespace

void CheckParamValue(const TIniFile& ini, const std::string& sectionName, const std::string& key,
                     const std::vector<std::string>& allowed) {
    // The lookup tells a missing key from a blank one, which a read with a default text could not
    // do as plainly.
    auto value = ini.Value(sectionName, key);
    if (!value) return;
    std::string v = LowerCase(*value);
    for (const auto& a : allowed)
        if (v == a) return;
    throw EOrvError(OrvFormat(msg::WrongParamValue, key, sectionName));
}

void ReadMainSection(const TIniFile& ini, const std::string& outFileOverride,
                     TMainSectionParams& main) {
    TConfigInfoRecord config;
    ReadConfigInfo(config);

    const std::string s = MainSectionName;
    // These checks come before the reads: without them "defscansubdirs=ye" would quietly mean no.
    // They also name the key and section in the error, which the converters cannot.
    CheckParamValue(ini, s, "deftype", FileTypeKeywords());
    CheckParamValue(ini, s, "defpacklevel", PackLevelKeywords());
    CheckParamValue(ini, s, "cryptpasswordtype", CryptPasswordTypeKeywords());
    CheckParamValue(ini, s, "defheadertype", HeaderTypeKeywords());
    CheckParamValue(ini, s, "defscansubdirs", YesNoKeywords());
    CheckParamValue(ini, s, "defuseallspace", YesNoKeywords());
    CheckParamValue(ini, s, "deffailnofile", YesNoKeywords());

    // Relative folders and file names of a script are resolved against the program home.
    const std::string home = Platform().ProgramHome();
    // Filled here and moved to main only at the end, so an exception from any read or check below
    // leaves main as it was.
    TMainSectionParams m;
    // Kept as written, neither expanded nor resolved against a folder: ReadSectionParams puts this
    // text in place of "%DSTDIR%" in stored names.
    m.DstDir = ini.ReadString(s, "dstdir", "");
    CheckPathMeaning(m.DstDir, "key dstdir of section [_Main]");
    // The macro is replaced first, so the check and the resolving below see the real path instead
    // of the macro text.
    const std::string srcDir = ReplaceMacro(ini.ReadString(s, "srcdir", ""), CorePathMacro, config.CorePath);
    CheckPathMeaning(srcDir, "key srcdir of section [_Main]");
    m.SrcDir = GetPathRelativeTo(home, srcDir);
    m.IniName = ini.ReadString(s, "ininame", msg::DefIniName);

    // An override is treated like the key's value from here on: it too may hold "%COREPATH%" and
    // is resolved against the program home.
    std::string out = outFileOverride.empty() ? ini.ReadString(s, "outfile", "") : outFileOverride;
    out = ReplaceMacro(out, CorePathMacro, config.CorePath);
    CheckPathMeaning(out, outFileOverride.empty() ? "key outfile of section [_Main]" : "the backup file name");
    // An empty name stays empty. Resolving it would hide from later code that no output file was
    // named.
    if (!out.empty()) out = GetPathRelativeTo(home, out);
    m.OutFile = out;

    m.AaText = ini.ReadString(s, "aatext", msg::DefAaText);
    m.BaText = ini.ReadString(s, "batext", msg::DefBaText);
    m.OaText = ini.ReadString(s, "oatext", msg::DefOaText);
    m.RaText = ini.ReadString(s, "ratext", msg::DefRaText);
    m.VaText = ini.ReadString(s, "vatext", msg::DefVaText);

    // The fallback "file" is itself in the keyword list, and a written value has passed
    // CheckParamValue, so the conversion finds a match.
    m.DefType = StrToFileType(ReadKeyword(ini, s, "deftype", "file"));
    m.DefHeaderType = StrToHeaderType(ReadKeyword(ini, s, "defheadertype", "file"));

    m.DefFileName = ini.ReadString(s, "deffilename", msg::DefStoredFileName);
    m.DefPageSize = ReadInt32(ini, s, "defpagesize", 0);
    m.DefUseAllSpace = ReadBool(ini, s, "defuseallspace", true);
    m.DefStatusText = ini.ReadString(s, "defstatustext", msg::DefStatusText);
    m.DefScanSubDirs = ReadBool(ini, s, "defscansubdirs", false);
    m.DefName = ini.ReadString(s, "defname", msg::DefSectionName);
    m.DefPackLevel = StrToPackLevel(ReadKeyword(ini, s, "defpacklevel", "normal"));
    // ReadDefaultDbPassword is called only when the key is absent. A key that is present, even
    // blank, decides the password by itself.
    m.DefPassword = ini.ValueExists(s, "defpassword") ? ini.ReadString(s, "defpassword", "")
                                                      : ReadDefaultDbPassword();
    m.DefUserName = ini.ReadString(s, "defusername", msg::DefDbUserName);
    m.CryptPassword = ini.ReadString(s, "cryptpassword", "");
    m.CryptPasswordType = StrToCryptPasswordType(ReadKeyword(ini, s, "cryptpasswordtype", "no"));

    m.CrcBlock = ReadInt32(ini, s, "crcblock", DefCrcBlock);
    // Zero and negative sizes are refused, but text that is no integer does not get this far as an
    // error: "abc" has already become 1048576 in ReadInt32.
    if (m.CrcBlock < 1) throw EOrvError(OrvFormat(msg::WrongParamValue, "crcblock", s));

    m.CaText = ini.ReadString(s, "catext", msg::DefCaText);
    m.Comments = ini.ReadString(s, "comments", "");
    // The restore credentials fall back to the ones read above, so DefUserName and DefPassword
    // must be set before these two lines.
    m.DefRestUserName = ini.ReadString(s, "defrestusername", m.DefUserName);
    m.DefRestPassword = ini.ReadString(s, "defrestpassword", m.DefPassword);
    m.DefFailNoFile = ReadBool(ini, s, "deffailnofile", true);
    // Without these keys the archive settings carry the revision values of the installation
    // record.
    m.DbRevision = ReadInt32(ini, s, "dbrevision", config.DbRevision);
    m.Revision = ReadInt32(ini, s, "revision", config.Revision);
    m.RevisionName = ini.ReadString(s, "revisionname", config.RevisionName);

    main = std::move(m);
}

// Each default comes from main, so main must already be filled by ReadMainSection. Enumerated
// defaults are turned back into keywords and parsed again, which lets one read path serve both a
// written key and an inherited value.
void ReadSectionParams(const TIniFile& ini, const std::string& sectionName,
                       const TMainSectionParams& main, TSectionParams& section) {
    const std::string& s = sectionName;
    CheckParamValue(ini, s, "type", FileTypeKeywords());
    CheckParamValue(ini, s, "packlevel", PackLevelKeywords());
    CheckParamValue(ini, s, "headertype", HeaderTypeKeywords());
    CheckParamValue(ini, s, "scansubdirs", YesNoKeywords());
    CheckParamValue(ini, s, "useallspace", YesNoKeywords());
    CheckParamValue(ini, s, "cleardir", YesNoKeywords());
    CheckParamValue(ini, s, "failnofile", YesNoKeywords());

    TSectionParams p;
    // The macro is replaced in the inherited template as well as in the section's own.
    // "%FILENAME%", "%ABSPATH%" and "%RELPATH%" stay in the text, since they depend on the single
    // file and ExpandStoredName fills them in.
    p.FileName =
        ReplaceMacro(ini.ReadString(s, "filename", main.DefFileName), DstDirMacro, main.DstDir);
    // Needed before the header type, whose default is chosen from this value.
    p.FileType = StrToFileType(ReadKeyword(ini, s, "type", FileTypeToStr(main.DefType)));

    // A "defheadertype" key in "_Main" (whatever its value) sets the default of every
    // section; without it the default follows the section's file kind.
    uint8_t headerDefault;
    if (ini.ValueExists(MainSectionName, "defheadertype"))
        headerDefault = main.DefHeaderType;
    else if (p.FileType == ftQdb)
        headerDefault = htQdb;
    else if (p.FileType == ftQmt)
        headerDefault = htQmt;
    else
        headerDefault = htFile;
    // The section's own key still wins over the chosen default. With neither header key written,
    // type "qmt" starts from htQmt, while "verqdb", "verqmt" and "ignore" fall through to htFile.
    p.HeaderType =
        StrToHeaderType(ReadKeyword(ini, s, "headertype", HeaderTypeToStr(headerDefault)));

    p.Name = ini.ReadString(s, "name", main.DefName);
    p.PageSize = ReadInt32(ini, s, "pagesize", main.DefPageSize);
    p.ScanSubDirs = ReadBool(ini, s, "scansubdirs", main.DefScanSubDirs);
    p.StatusText = ini.ReadString(s, "statustext", main.DefStatusText);
    p.UseAllSpace = ReadBool(ini, s, "useallspace", main.DefUseAllSpace);
    p.PackLevel =
        StrToPackLevel(ReadKeyword(ini, s, "packlevel", PackLevelToStr(main.DefPackLevel)));
    p.UserName = ini.ReadString(s, "username", main.DefUserName);
    p.Password = ini.ReadString(s, "password", main.DefPassword);
    // Clearing a folder has no default in "_Main": a section must ask for it itself.
    p.ClearDir = ReadBool(ini, s, "cleardir", false);
    p.Comments = ini.ReadString(s, "comments", "");
    // The restore user falls back to "defrestusername", then "defusername", then the built-in
    // name. The section's own "username" is not in that chain, so setting only that key leaves the
    // restore user unchanged; the passwords work the same way.
    p.RestUserName = ini.ReadString(s, "restusername", main.DefRestUserName);
    p.RestPassword = ini.ReadString(s, "restpassword", main.DefRestPassword);
    p.FailNoFile = ReadBool(ini, s, "failnofile", main.DefFailNoFile);
    p.RunProc = ini.ReadString(s, "runproc", "");

    // Reached only when every key was read without an exception.
    section = std::move(p);
}

void GetScriptSections(const TIniFile& ini, std::vector<std::string>& list) {
    // Both sides are lower-cased because MainSectionName itself holds a capital letter. The name
    // is added in its original letter case, since it doubles as the file mask and as the key for
    // later lookups.
    for (const auto& name : ini.SectionNames())
        if (LowerCase(name) != LowerCase(MainSectionName)) list.push_back(name);
}
