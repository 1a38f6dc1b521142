/*
 * Checks how script text becomes parameter records: ReadMainSection fills the main record, and
 * ReadSectionParams then uses it to supply whatever a section leaves out, so the main section has
 * to be read first. The cases cover defaults, inheritance, rejected keywords, path expansion and
 * the settings file. The keyword converters and the listing of sections are tested on their own at
 * the end. Failures are compared by their full message through ErrorOf, which makes the wording
 * part of what is tested.
 */
#include "ScriptFixture.h"

#include "core/EOrvError.h"
#include "core/TInstallPaths.h"
#include "scripts/ScriptKeywords.h"

#include <gtest/gtest.h>

#include <tuple>
#include "support/ErrorOf.h"

namespace {

class ScriptReader : public ScriptFixture {};


} // namespace

TEST_F(ScriptReader, MainWithOnlyOutfileTakesEveryDefault) {
    TIniFile ini = Script("[_Main]\noutfile=out.qkp\n\n[%COREPATH%\\db\\*.qdb]\n");
    TMainSectionParams m;
    ReadMainSection(ini, "", m);

    EXPECT_EQ(m.IniName, "(No configuration name specified)");
    EXPECT_EQ(m.BaText, "Verifying %s (backup stage)");
    EXPECT_EQ(m.RaText, "Verifying %s (restoration stage)");
    EXPECT_EQ(m.VaText, "Verifying %s (validation stage)");
    EXPECT_EQ(m.AaText, "Adding file %s to archive...");
    EXPECT_EQ(m.OaText, "Verifying %s...");
    EXPECT_EQ(m.CaText, "Writing checksum...");
    EXPECT_EQ(m.DefName, "Orvane datafiles");
    // A bare file name is placed below the installation's home folder.
    EXPECT_EQ(m.OutFile, Install.Home() + "/out.qkp");
    EXPECT_EQ(m.DefType, ftFile);
    EXPECT_EQ(m.DefHeaderType, htFile);
    EXPECT_EQ(m.DefFileName, "%RELPATH%%FILENAME%");
    EXPECT_FALSE(m.DefScanSubDirs);
    EXPECT_EQ(m.DefPageSize, 0);
    EXPECT_TRUE(m.DefUseAllSpace);
    EXPECT_EQ(m.DefStatusText, "%s");
    EXPECT_EQ(m.DefUserName, "sysdba");
    EXPECT_EQ(m.DefPassword, "masterkey");
    EXPECT_EQ(m.DefRestUserName, "sysdba");
    EXPECT_EQ(m.DefRestPassword, "masterkey");
    EXPECT_EQ(m.DefPackLevel, plNormal);
    EXPECT_EQ(m.CryptPasswordType, cptNo);
    EXPECT_EQ(m.CryptPassword, "");
    EXPECT_EQ(m.CrcBlock, 1048576);
    EXPECT_EQ(m.Comments, "");
    EXPECT_EQ(m.DstDir, "");
    // With no srcdir key the result is the home folder with a trailing slash; a srcdir given in
    // the script gets no slash added.
    EXPECT_EQ(m.SrcDir, Install.Home() + "/");
    EXPECT_TRUE(m.DefFailNoFile);
    // The script has no revision keys, so these are fallbacks. A key replaces them, as revision=7
    // does in IntegerKeysFallBackToTheirDefaults.
    EXPECT_EQ(m.DbRevision, 10);
    EXPECT_EQ(m.Revision, 100);
    EXPECT_EQ(m.RevisionName, "test revision");

    TSectionParams s;
    // The section exists but holds no keys, so the values below that have a counterpart in the
    // main record are inherited from it. Even Name comes from there and not from the mask in the
    // section's heading.
    ReadSectionParams(ini, "%COREPATH%\\db\\*.qdb", m, s);
    EXPECT_EQ(s.Name, "Orvane datafiles");
    EXPECT_EQ(s.FileType, ftFile);
    EXPECT_EQ(s.HeaderType, htFile);
    EXPECT_EQ(s.FileName, "%RELPATH%%FILENAME%");
    EXPECT_FALSE(s.ScanSubDirs);
    EXPECT_EQ(s.PageSize, 0);
    EXPECT_TRUE(s.UseAllSpace);
    EXPECT_EQ(s.StatusText, "%s");
    EXPECT_EQ(s.UserName, "sysdba");
    EXPECT_EQ(s.Password, "masterkey");
    EXPECT_EQ(s.RestUserName, "sysdba");
    EXPECT_EQ(s.RestPassword, "masterkey");
    EXPECT_EQ(s.PackLevel, plNormal);
    EXPECT_FALSE(s.ClearDir);
    EXPECT_EQ(s.Comments, "");
    EXPECT_TRUE(s.FailNoFile);
    EXPECT_EQ(s.RunProc, "");
}

TEST_F(ScriptReader, SectionsInheritTheMainDefaults) {
    TIniFile ini = Script("[_main]\noutfile=o.qkp\ndeftype=QMT\ndefpacklevel=Ultra\n"
                          "deffilename=%DSTDIR%\\%FILENAME%\ndstdir=save\\today\n"
                          "defscansubdirs=YES\ndefpagesize=8192\ndefuseallspace=no\n"
                          "defstatustext=[%SECTIONNAME%] %s\ndefusername=admin\n"
                          "defpassword=pw1\ndeffailnofile=No\ndefname=Group\n"
                          "[files]\n[own]\nname=Own\ntype=qdb\npagesize=4096\nscansubdirs=no\n"
                          "username=u2\npassword=p2\nrestusername=ru\nrestpassword=rp\n"
                          "packlevel=fast\ncleardir=yes\ncomments=c\nfailnofile=yes\n"
                          "runproc=FIX_IT\nfilename=%DSTDIR%%DSTDIR%\n");
    TMainSectionParams m;
    ReadMainSection(ini, "", m);
    // The restore credentials fall back to the script's own defusername and defpassword, not to
    // the built-in defaults, when they have no keys of their own.
    EXPECT_EQ(m.DefRestUserName, "admin");
    EXPECT_EQ(m.DefRestPassword, "pw1");

    TSectionParams s;
    ReadSectionParams(ini, "files", m, s);
    EXPECT_EQ(s.Name, "Group");
    EXPECT_EQ(s.FileType, ftQmt);
    EXPECT_EQ(s.HeaderType, htQmt);
    // %DSTDIR% is replaced while the section is read, but %FILENAME% stays in place because it
    // differs for each file.
    EXPECT_EQ(s.FileName, "save\\today\\%FILENAME%");
    EXPECT_TRUE(s.ScanSubDirs);
    EXPECT_EQ(s.PageSize, 8192);
    EXPECT_FALSE(s.UseAllSpace);
    // Placeholders in the status text are kept as written at this point.
    EXPECT_EQ(s.StatusText, "[%SECTIONNAME%] %s");
    EXPECT_EQ(s.UserName, "admin");
    EXPECT_EQ(s.Password, "pw1");
    EXPECT_EQ(s.RestUserName, "admin");
    EXPECT_EQ(s.RestPassword, "pw1");
    EXPECT_EQ(s.PackLevel, plUltra);
    EXPECT_FALSE(s.FailNoFile);

    // The record filled for "files" is reused on purpose: values such as ScanSubDirs, true before
    // and false now, show that a second read replaces what the first one left. The upper-case name
    // also shows that sections are found regardless of case.
    ReadSectionParams(ini, "OWN", m, s);
    EXPECT_EQ(s.Name, "Own");
    EXPECT_EQ(s.FileType, ftQdb);
    EXPECT_EQ(s.HeaderType, htQdb);
    // Both occurrences are replaced and no separator is put between them, so save\today simply
    // appears twice in a row.
    EXPECT_EQ(s.FileName, "save\\todaysave\\today");
    EXPECT_FALSE(s.ScanSubDirs);
    EXPECT_EQ(s.PageSize, 4096);
    EXPECT_EQ(s.UserName, "u2");
    EXPECT_EQ(s.Password, "p2");
    EXPECT_EQ(s.RestUserName, "ru");
    EXPECT_EQ(s.RestPassword, "rp");
    EXPECT_EQ(s.PackLevel, plFast);
    EXPECT_TRUE(s.ClearDir);
    EXPECT_EQ(s.Comments, "c");
    EXPECT_TRUE(s.FailNoFile);
    EXPECT_EQ(s.RunProc, "FIX_IT");
}

// A keyword key may be missing, but once present it must hold a known word; even an empty value is
// refused. The rows that start with the mask have no main section at all, so ReadMainSection has
// to accept that and let the section read report the error.
TEST_F(ScriptReader, WrongKeywordsNameKeyAndSection) {
    const std::string mask = "%COREPATH%\\db\\*.qdb";
    // section text, expected message
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[_Main]\ndeftype=zip", "Wrong value of parameter \"deftype\" in section \"_Main\""},
        {"[_Main]\ndefpacklevel=best",
         "Wrong value of parameter \"defpacklevel\" in section \"_Main\""},
        {"[_Main]\ncryptpasswordtype=maybe",
         "Wrong value of parameter \"cryptpasswordtype\" in section \"_Main\""},
        {"[_Main]\ndefheadertype=ignore",
         "Wrong value of parameter \"defheadertype\" in section \"_Main\""},
        {"[_Main]\ndefscansubdirs=true",
         "Wrong value of parameter \"defscansubdirs\" in section \"_Main\""},
        {"[_Main]\ndefuseallspace=",
         "Wrong value of parameter \"defuseallspace\" in section \"_Main\""},
        {"[_Main]\ndeffailnofile=1",
         "Wrong value of parameter \"deffailnofile\" in section \"_Main\""},
        // The first failing key in checking order wins.
        {"[_Main]\ndeffailnofile=1\ndeftype=zip",
         "Wrong value of parameter \"deftype\" in section \"_Main\""},
        {"[_Main]\ncrcblock=0", "Wrong value of parameter \"crcblock\" in section \"_Main\""},
        {"[_Main]\ncrcblock=-7", "Wrong value of parameter \"crcblock\" in section \"_Main\""},
        {"[" + mask + "]\ntype=database",
         "Wrong value of parameter \"type\" in section \"" + mask + "\""},
        {"[" + mask + "]\npacklevel=9",
         "Wrong value of parameter \"packlevel\" in section \"" + mask + "\""},
        {"[" + mask + "]\nheadertype=verqdb",
         "Wrong value of parameter \"headertype\" in section \"" + mask + "\""},
        {"[" + mask + "]\nscansubdirs=",
         "Wrong value of parameter \"scansubdirs\" in section \"" + mask + "\""},
        {"[" + mask + "]\nuseallspace=y",
         "Wrong value of parameter \"useallspace\" in section \"" + mask + "\""},
        {"[" + mask + "]\ncleardir=on",
         "Wrong value of parameter \"cleardir\" in section \"" + mask + "\""},
        {"[" + mask + "]\nfailnofile=yes please",
         "Wrong value of parameter \"failnofile\" in section \"" + mask + "\""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        TIniFile ini = Script(text + "\n");
        // Both reads share one call because a row may fail in either. An error in the main section
        // throws before the loop over the other sections starts.
        EXPECT_EQ(ErrorOf([&] {
                      TMainSectionParams m;
                      ReadMainSection(ini, "", m);
                      for (const auto& name : ini.SectionNames())
                          if (name != "_Main") {
                              TSectionParams s;
                              ReadSectionParams(ini, name, m, s);
                          }
                  }),
                  expected);
    }
}

// A read is all or nothing. The valid ininame stands before the bad crcblock, so a reader that
// wrote straight into the caller's record could leave "x" behind; the old "before" must survive
// the exception.
TEST_F(ScriptReader, FailedReadLeavesTheRecordUntouched) {
    TMainSectionParams m;
    m.IniName = "before";
    EXPECT_THROW(ReadMainSection(Script("[_Main]\nininame=x\ncrcblock=0\n"), "", m), EOrvError);
    EXPECT_EQ(m.IniName, "before");
}

TEST_F(ScriptReader, KeywordsIgnoreLetterCase) {
    TIniFile ini = Script("[_Main]\ncryptpasswordtype=HERE\ndefheadertype=Qmt\n[s]\ntype=QDB\n"
                          "headertype=QdB\nscansubdirs=Yes\n");
    TMainSectionParams m;
    ReadMainSection(ini, "", m);
    EXPECT_EQ(m.CryptPasswordType, cptHere);
    EXPECT_EQ(m.DefHeaderType, htQmt);
    TSectionParams s;
    ReadSectionParams(ini, "s", m, s);
    EXPECT_EQ(s.FileType, ftQdb);
    EXPECT_EQ(s.HeaderType, htQdb);
    EXPECT_TRUE(s.ScanSubDirs);
}

// The header type is picked in three steps: the section's headertype, then defheadertype, then the
// kind of file. In that last step only qdb and qmt have a header type of their own, and the other
// kinds get htFile. With defheadertype=qmt and type=qdb, for example, the second step already
// decides and gives htQmt.
TEST_F(ScriptReader, HeaderTypeDefaultFollowsMainKeyOrFileKind) {
    // "_Main" text, section type, expected header type
    const std::vector<std::tuple<std::string, std::string, uint8_t>> cases = {
        {"", "file", htFile},
        {"", "qdb", htQdb},
        {"", "qmt", htQmt},
        {"", "ignore", htFile},
        {"", "verqdb", htFile},
        {"", "verqmt", htFile},
        {"defheadertype=qmt\n", "qdb", htQmt},
        {"defheadertype=file\n", "qdb", htFile},
        {"defheadertype=qdb\n", "verqdb", htQdb},
        // deftype decides the kind when the section has no type of its own
        {"deftype=qmt\n", "", htQmt},
    };
    for (const auto& [mainText, type, expected] : cases) {
        SCOPED_TRACE(mainText + " / " + type);
        // For an empty type the whole line is left out, since writing "type=" would test an empty
        // keyword and not a missing one.
        TIniFile ini =
            Script("[_Main]\n" + mainText + "[s]\n" + (type.empty() ? "" : "type=" + type + "\n"));
        TMainSectionParams m;
        ReadMainSection(ini, "", m);
        TSectionParams s;
        ReadSectionParams(ini, "s", m, s);
        EXPECT_EQ(s.HeaderType, expected);
    }
    // A section's own headertype always wins.
    TIniFile ini = Script("[_Main]\ndefheadertype=qmt\n[s]\ntype=qdb\nheadertype=file\n");
    TMainSectionParams m;
    ReadMainSection(ini, "", m);
    TSectionParams s;
    ReadSectionParams(ini, "s", m, s);
    EXPECT_EQ(s.HeaderType, htFile);
}

// Text that isn't a whole number in range counts as if the key were missing: "12k" is not cut down
// to 12, and 99999999999 doesn't fit in 32 bits, so both give 1048576. This differs from
// crcblock=0 or -7, which are valid numbers but make the read fail.
TEST_F(ScriptReader, IntegerKeysFallBackToTheirDefaults) {
    // crcblock value, expected
    const std::vector<std::pair<std::string, int32_t>> crc = {
        {"abc", 1048576}, {"1", 1}, {" 4096 ", 4096}, {"99999999999", 1048576}, {"12k", 1048576}};
    for (const auto& [value, expected] : crc) {
        SCOPED_TRACE(value);
        EXPECT_EQ(Main("[_Main]\ncrcblock=" + value + "\n").CrcBlock, expected);
    }
    TIniFile ini =
        Script("[_Main]\ndefpagesize=2048\ndbrevision=x\nrevision=7\n[s]\npagesize=big\n");
    TMainSectionParams m;
    ReadMainSection(ini, "", m);
    EXPECT_EQ(m.DbRevision, 10);
    EXPECT_EQ(m.Revision, 7);
    TSectionParams s;
    ReadSectionParams(ini, "s", m, s);
    // An unreadable pagesize falls back to the main section's 2048, not to the built-in 0.
    EXPECT_EQ(s.PageSize, 2048);
}

TEST_F(ScriptReader, OutfileAndSrcdirExpandTheCorePath) {
    const std::string core = Install.Core();
    // Every %COREPATH% is replaced, not just a leading one, and backslashes become slashes.
    EXPECT_EQ(Main("[_Main]\noutfile=%COREPATH%\\x%COREPATH%.qkp\n").OutFile,
              core + "/x" + core + ".qkp");
    // The placeholder is matched with its exact case. In lower case it is ordinary text, so the
    // name counts as relative and goes below the home folder.
    EXPECT_EQ(Main("[_Main]\noutfile=%corepath%\\a.qkp\n").OutFile,
              Install.Home() + "/%corepath%/a.qkp");
    // A leading backslash doesn't make a path absolute; it still lands below the home folder. Only
    // the leading slash in the next case keeps the path as it is.
    EXPECT_EQ(Main("[_Main]\noutfile=\\backups\\a.qkp\n").OutFile,
              Install.Home() + "/backups/a.qkp");
    EXPECT_EQ(Main("[_Main]\noutfile=/var/tmp/a.qkp\n").OutFile, "/var/tmp/a.qkp");
    // With no name from either source the result stays empty and is not resolved to the home
    // folder.
    EXPECT_EQ(Main("[_Main]\n").OutFile, "");
    // The caller's name wins over the key and is resolved the same way.
    EXPECT_EQ(Main("[_Main]\noutfile=a.qkp\n", "%COREPATH%\\db\\b.qkp").OutFile,
              core + "/db/b.qkp");
    EXPECT_EQ(Main("[_Main]\noutfile=a.qkp\n", "c.qkp").OutFile, Install.Home() + "/c.qkp");

    EXPECT_EQ(Main("[_Main]\nsrcdir=%COREPATH%\\db\n").SrcDir, core + "/db");
    EXPECT_EQ(Main("[_Main]\nsrcdir=data\n").SrcDir, Install.Home() + "/data");
    // dstdir is taken as written.
    EXPECT_EQ(Main("[_Main]\ndstdir=%COREPATH%\\x\n").DstDir, "%COREPATH%\\x");
}

// The order of the steps matters: the first read runs before the settings file is written and gets
// the fallback, and the next one must see the new file, so the password can't be cached between
// reads. A key in the script takes precedence over the settings file.
TEST_F(ScriptReader, DefaultPasswordComesFromTheSettingsFile) {
    EXPECT_EQ(Main("[_Main]\n").DefPassword, DefaultDbPasswordFallback);
    WriteTextFile(SettingsFilePath(), "[main]\ndefaultdbpassword=fromsettings\n");
    TMainSectionParams m = Main("[_Main]\n");
    EXPECT_EQ(m.DefPassword, "fromsettings");
    // The restore password follows the settings file as well, because it is derived from the
    // default password.
    EXPECT_EQ(m.DefRestPassword, "fromsettings");
    m = Main("[_Main]\ndefpassword=fromscript\ndefrestpassword=rest\n");
    EXPECT_EQ(m.DefPassword, "fromscript");
    EXPECT_EQ(m.DefRestPassword, "rest");
}

// Uses plain TEST because the fixture would already have set up an installation with default
// options, and Register has to be off before the installation is constructed. The read fails even
// though the script itself asks for nothing.
TEST(ScriptReaderNoRegistry, MissingInstallationFailsTheRead) {
    TTestInstall::TOptions o;
    o.Register = false;
    TTestInstall install(o);
    TMainSectionParams m;
    EXPECT_EQ(ErrorOf([&] { ReadMainSection(TIniFile::Parse("[_Main]\n"), "", m); }),
              "Required Orvane registry key not found");
}

TEST_F(ScriptReader, GetScriptSectionsSkipsMainInAnyCase) {
    TIniFile ini =
        Script("[first]\n[_Main]\n[%COREPATH%\\db\\*.qdb]\n[_MAIN]\n[_main]\n[Main]\n[last]\n");
    // The list starts with an entry to show that names are appended and earlier contents stay. The
    // order of the script is kept, and "Main" without the underscore is an ordinary section.
    std::vector<std::string> list{"kept"};
    GetScriptSections(ini, list);
    EXPECT_EQ(list,
              (std::vector<std::string>{"kept", "first", "%COREPATH%\\db\\*.qdb", "Main", "last"}));
}

// A missing key passes, so callers can check optional keys without asking first whether they
// exist. An empty value is treated like any unknown word and fails.
TEST_F(ScriptReader, CheckParamValue) {
    TIniFile ini = Script("[S]\na=YES\nb=\nc=maybe\n");
    EXPECT_NO_THROW(CheckParamValue(ini, "s", "a", YesNoKeywords()));
    EXPECT_NO_THROW(CheckParamValue(ini, "s", "missing", YesNoKeywords()));
    EXPECT_EQ(ErrorOf([&] { CheckParamValue(ini, "S", "b", YesNoKeywords()); }),
              "Wrong value of parameter \"b\" in section \"S\"");
    EXPECT_EQ(ErrorOf([&] { CheckParamValue(ini, "S", "c", YesNoKeywords()); }),
              "Wrong value of parameter \"c\" in section \"S\"");
}

TEST(ScriptKeywords, ConvertBothWays) {
    const std::vector<std::string> fileTypes{"file", "qdb", "qmt", "ignore", "verqdb", "verqmt"};
    // The position in the list is the expected numeric value, so "verqdb" must be 4 in both
    // directions. Reordering the names or inserting one in the middle would change the numbers
    // that follow, here and for the two lists below.
    for (size_t i = 0; i < fileTypes.size(); ++i) {
        EXPECT_EQ(StrToFileType(fileTypes[i]), i);
        EXPECT_EQ(FileTypeToStr(uint8_t(i)), fileTypes[i]);
    }
    const std::vector<std::string> headerTypes{"file", "qdb", "qmt"};
    for (size_t i = 0; i < headerTypes.size(); ++i) {
        EXPECT_EQ(StrToHeaderType(headerTypes[i]), i);
        EXPECT_EQ(HeaderTypeToStr(uint8_t(i)), headerTypes[i]);
    }
    const std::vector<std::string> packLevels{"fast", "normal", "max", "ultra", "dev"};
    for (size_t i = 0; i < packLevels.size(); ++i) {
        EXPECT_EQ(StrToPackLevel(packLevels[i]), i);
        EXPECT_EQ(PackLevelToStr(uint8_t(i)), packLevels[i]);
    }
    EXPECT_EQ(StrToCryptPasswordType("no"), cptNo);
    EXPECT_EQ(StrToCryptPasswordType("here"), cptHere);
    EXPECT_EQ(StrToCryptPasswordType("ask"), cptAsk);
}

TEST(ScriptKeywords, ConverterGuards) {
    // The converters accept lower case only, although the same word in a script is read in any
    // case; code calling them directly has to lower the case itself.
    EXPECT_EQ(ErrorOf([] { StrToFileType("QDB"); }), "Wrong value of File Type \"QDB\"");
    // "ignore" is a valid file type but not a header type, so the two sets of words can't be
    // exchanged.
    EXPECT_EQ(ErrorOf([] { StrToHeaderType("ignore"); }), "Wrong value of Header Type \"ignore\"");
    EXPECT_EQ(ErrorOf([] { StrToPackLevel(""); }), "Unknown Pack Level \"\"");
    EXPECT_EQ(ErrorOf([] { StrToCryptPasswordType("yes"); }),
              "Wrong value of Crypt Password Type \"yes\"");
    // Each number is the first one past the end of its list: six file types end at 5, three header
    // types at 2 and five pack levels at 4. A new keyword moves these limits.
    EXPECT_EQ(ErrorOf([] { FileTypeToStr(6); }), "Unknown File Type");
    EXPECT_EQ(ErrorOf([] { HeaderTypeToStr(3); }), "Unknown Header Type");
    EXPECT_EQ(ErrorOf([] { PackLevelToStr(5); }), "Unknown Pack Level");
}
