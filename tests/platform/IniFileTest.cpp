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

// A write changes only the value it writes; every other byte of the text stays. Each row:
// the text, the write, the text afterwards.
TEST(TIniFile, WritesKeepEveryOtherByte) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Row {
        std::string Before;
        std::string Section, Key, Value;
        std::string After;
    } rows[] = {
        // comments, unknown lines, the byte-order mark, CR LF, quotes, blanks around "="
        {bom + "; comment\r\n[Software\\Orvane\\Core]\r\nCorePath = /core\r\nunknown line\r\nGreeting=\"  Hello  \"\r\n",
         "software\\orvane\\core", "greeting", "  Bye  ",
         bom + "; comment\r\n[Software\\Orvane\\Core]\r\nCorePath = /core\r\nunknown line\r\nGreeting=\"  Bye  \"\r\n"},
        {"[a]\r\nx = 1\r\n", "a", "X", "2", "[a]\r\nx = 2\r\n"},
        // a new key goes after the section's last key, with the file's line end
        {"[a]\r\nx=1\r\n; about b\r\n\r\n[b]\r\ny=2\r\n", "a", "new", "v",
         "[a]\r\nx=1\r\nnew=v\r\n; about b\r\n\r\n[b]\r\ny=2\r\n"},
        {"[a]\n; only a comment\n", "a", "k", "v", "[a]\nk=v\n; only a comment\n"},
        // no line end at the end of the file
        {"[a]\nx=1", "a", "x", "2", "[a]\nx=2"},
        {"[a]\nx=1", "a", "y", "2", "[a]\nx=1\ny=2\n"},
        // a new section goes to the end, after a blank line
        {"; only a comment\n", "Software\\Orvane\\Core\\Autobackup", "LastOperation", "20261216",
         "; only a comment\n\n[Software\\Orvane\\Core\\Autobackup]\nLastOperation=20261216\n"},
        {"", "a", "x", "1", "[a]\nx=1\n"},
        {bom, "a", "x", "1", bom + "[a]\nx=1\n"},
        // quotes: kept as they were, added where reading back would lose something
        {"[a]\nx='q'\n", "a", "x", "r", "[a]\nx='r'\n"},
        {"[a]\nx=1\n", "a", "x", " padded ", "[a]\nx=\" padded \"\n"},
        {"[a]\nx=1\n", "a", "x", "\"quoted\"", "[a]\nx=\"\"quoted\"\"\n"},
        // a value cannot add lines (here: another core path) to the file
        {"[a]\nx=1\n", "a", "x", "one\r\n[Software\\Orvane\\Core]\r\nCorePath=/evil",
         "[a]\nx=one  [Software\\Orvane\\Core]  CorePath=/evil\n"},
        // the first of two equal sections is the one read, so it is the one written
        {"[a]\nx=1\n[A]\nx=3\n", "a", "x", "2", "[a]\nx=2\n[A]\nx=3\n"},
        // a line starting with "[" that is no header is no key either
        {"[a]\n[x=1\n", "a", "x", "2", "[a]\nx=2\n[x=1\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Before);
        TIniFile ini = TIniFile::Parse(row.Before);
        ini.WriteString(row.Section, row.Key, row.Value);
        EXPECT_EQ(ini.ToText(), row.After);
        std::string expected = row.Value;
        for (char& c : expected)
            if (c == '\r' || c == '\n') c = ' ';
        EXPECT_EQ(ini.ReadString(row.Section, row.Key, "?"), expected);
        EXPECT_EQ(TIniFile::Parse(ini.ToText()).ReadString(row.Section, row.Key, "?"), expected);
    }
    // Deleting a key removes its line only; adding a section adds only its header.
    TIniFile ini = TIniFile::Parse("; c\r\n[a]\r\nx=1\r\ny=2\r\n");
    EXPECT_TRUE(ini.DeleteKey("A", "X"));
    EXPECT_EQ(ini.ToText(), "; c\r\n[a]\r\ny=2\r\n");
    EXPECT_FALSE(ini.ValueExists("a", "x"));
    ini.AddSection("b");
    EXPECT_EQ(ini.ToText(), "; c\r\n[a]\r\ny=2\r\n\r\n[b]\r\n");
    EXPECT_TRUE(ini.SectionExists("B"));
}
