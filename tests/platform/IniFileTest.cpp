#include "platform/TIniFile.h"
#include "platform/TLinuxPlatform.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

TEST(TIniFile, ProfileSemantics) {
    // BOM, CRLF, comments, case-insensitive names, trimmed values, quotes, backslashes and
    // "%" in section names, the first of two equal keys wins, junk lines ignored.
    TIniFile ini = TIniFile::Parse("\xEF\xBB\xBF; comment\r\n[_Main]\r\n  OutFile =  %COREPATH%\\out.qkp  \r\n"
                                   "junk line\r\n[%COREPATH%\\db\\*.qdb]\r\nType=QDB\r\ntype=file\r\n"
                                   "name=\"quoted value\"\n[Second]\nempty=\n");
    EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"_Main", "%COREPATH%\\db\\*.qdb", "Second"}));
    EXPECT_EQ(ini.ReadString("_MAIN", "outfile", "x"), "%COREPATH%\\out.qkp");
    EXPECT_EQ(ini.ReadString("%corepath%\\DB\\*.QDB", "TYPE", ""), "QDB");
    EXPECT_EQ(ini.ReadString("%COREPATH%\\db\\*.qdb", "name", ""), "quoted value");
    EXPECT_TRUE(ini.ValueExists("second", "EMPTY"));
    EXPECT_EQ(ini.ReadString("second", "empty", "def"), "");
    EXPECT_EQ(ini.ReadString("second", "missing", "def"), "def");
    EXPECT_FALSE(ini.SectionExists("junk line"));
}

TEST(TIniFile, IntegersAndRoundTrip) {
    TIniFile ini = TIniFile::Parse("[a]\nn=42\nneg=-7\nhex=$1F\nbad=12x\n");
    EXPECT_EQ(ini.ReadInteger("a", "n", 0), 42);
    EXPECT_EQ(ini.ReadInteger("a", "neg", 0), -7);
    EXPECT_EQ(ini.ReadInteger("a", "hex", 0), 31);
    EXPECT_EQ(ini.ReadInteger("a", "bad", 5), 5);
    EXPECT_EQ(ini.ReadInteger("a", "missing", 6), 6);
    // A run of digits that wraps round 64 bits is no number at all.
    EXPECT_EQ(ParseInteger("18446744073709551617"), std::nullopt);
    EXPECT_EQ(ParseInteger("9223372036854775808"), std::nullopt);
    EXPECT_EQ(ParseInteger("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(ParseInteger("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(ParseInteger("0x10000000000000001"), std::nullopt);
    EXPECT_EQ(ParseDecimal("0x2"), std::nullopt);
    EXPECT_EQ(ParseDecimal("$10"), std::nullopt);
    EXPECT_EQ(ParseDecimal(" -12 "), -12);

    TTestInstall inst;
    ini.WriteString("A", "N", "43");
    ini.WriteString("New\\Key", "v", "x");
    std::string path = inst.Path("saved.ini");
    ASSERT_TRUE(ini.SaveToFile(path));
    EXPECT_FALSE(PathExists(path + ".tmp"));
    TIniFile back;
    ASSERT_TRUE(back.LoadFromFile(path));
    EXPECT_EQ(back.ReadInteger("a", "n", 0), 43);
    EXPECT_EQ(back.ReadString("new\\key", "V", ""), "x");
    EXPECT_EQ(ReadTextFile(path).find('\r'), std::string::npos);
}
