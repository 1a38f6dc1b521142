// The profile semantics backup scripts rely on, read from real files.
#include "ScriptFixture.h"

#include <gtest/gtest.h>

namespace {
class ScriptIni : public ScriptFixture {};
} // namespace

// The text carries a byte order mark, CRLF line ends, padding around names and values, and a last
// line without a line end, none of which may show up in what is read.
TEST_F(ScriptIni, ReadsWindowsWrittenScripts) {
    const std::string text = "\xEF\xBB\xBF; full backup\r\n"
                             "[_Main]\r\n"
                             "  OutFile  =  %COREPATH%\\db\\backup\\out.qkp  \r\n"
                             "CrcBlock=$100\r\n"
                             "\r\n"
                             "[ %COREPATH%\\db\\*.qdb ]\r\n"
                             "Type=QDB\r\n"
                             "blank=\r\n"
                             "name=first\r\n"
                             "NAME=second\r\n"
                             "[Cache\\100%]\r\n"
                             "type=file";
    const std::string path = Install.Path("scripts/full.ini");
    WriteTextFile(path, text);
    TIniFile ini;
    ASSERT_TRUE(ini.LoadFromFile(path));

    EXPECT_EQ(ini.SectionNames(),
              (std::vector<std::string>{"_Main", "%COREPATH%\\db\\*.qdb", "Cache\\100%"}));
    EXPECT_EQ(ini.ReadString("_MAIN", "outfile", ""), "%COREPATH%\\db\\backup\\out.qkp");
    // The dollar sign marks hexadecimal, so $100 reads as 256.
    EXPECT_EQ(ini.ReadInteger("_main", "crcblock", 0), 256);
    EXPECT_EQ(ini.ReadString("%corepath%\\DB\\*.QDB", "type", ""), "QDB");
    EXPECT_TRUE(ini.ValueExists("%COREPATH%\\db\\*.qdb", "blank"));
    // A key that is present but empty yields the empty string; the default is for missing keys
    // only.
    EXPECT_EQ(ini.ReadString("%COREPATH%\\db\\*.qdb", "blank", "def"), "");
    EXPECT_FALSE(ini.ValueExists("%COREPATH%\\db\\*.qdb", "missing"));
    // Names differing only in case are the same key, and the first one in the section wins.
    EXPECT_EQ(ini.ReadString("%COREPATH%\\db\\*.qdb", "name", ""), "first");
    EXPECT_EQ(ini.ReadString("cache\\100%", "type", ""), "file");
}
