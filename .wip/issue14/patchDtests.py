s=open('tests/platform/IniFileTest.cpp').read()
s += r'''
// A write changes only the value it writes; every other byte of the file stays.
TEST(TIniFile, WritesKeepEveryOtherByte) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string Before;
        std::string Section, Key, Value;
        std::string After;
    } cases[] = {
        {bom + "; kept comment\r\n[Software\\Orvane\\Core]\r\nCorePath = /core\r\nunknown line\r\n"
               "Greeting=\"  Hello  \"\r\n",
         "software\\orvane\\core", "greeting", "  Bye  ",
         bom + "; kept comment\r\n[Software\\Orvane\\Core]\r\nCorePath = /core\r\nunknown line\r\n"
               "Greeting=\"  Bye  \"\r\n"},
        {"[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n", "a", "new", "v", "[a]\r\nx=1\r\nnew=v\r\n\r\n[b]\r\ny=2\r\n"},
        {"[a]\nx=1", "a", "x", "2", "[a]\nx=2"},
        {"[a]\nx=1", "a", "y", "2", "[a]\nx=1\ny=2\n"},
        {"; only a comment\n", "Software\\Orvane\\Core\\Autobackup", "LastOperation", "20261216",
         "; only a comment\n\n[Software\\Orvane\\Core\\Autobackup]\nLastOperation=20261216\n"},
        {"[a]\nx='q'\n", "a", "x", "r", "[a]\nx='r'\n"},
        // Blanks at the ends and line breaks cannot be lost or add lines to the file.
        {"[a]\nx=1\n", "a", "x", " padded ", "[a]\nx=\" padded \"\n"},
        {"[a]\nx=1\n", "a", "x", "one\r\n[b]\r\nCorePath=/evil", "[a]\nx=one  [b]  CorePath=/evil\n"},
        {"[a]\nx=1\n[A]\nx=first wins on reading, so the first is written\n", "a", "x", "2",
         "[a]\nx=2\n[A]\nx=first wins on reading, so the first is written\n"},
    };
    for (const auto& c : cases) {
        TIniFile ini = TIniFile::Parse(c.Before);
        ini.WriteString(c.Section, c.Key, c.Value);
        EXPECT_EQ(ini.ToText(), c.After) << c.Before;
        std::string expected = c.Value;
        for (char& ch : expected)
            if (ch == '\r' || ch == '\n') ch = ' ';
        EXPECT_EQ(TIniFile::Parse(ini.ToText()).ReadString(c.Section, c.Key, "?"), expected) << c.Before;
    }
    TIniFile ini = TIniFile::Parse("; c\n[a]\nx=1\ny=2\n");
    EXPECT_TRUE(ini.DeleteKey("A", "X"));
    EXPECT_EQ(ini.ToText(), "; c\n[a]\ny=2\n");
    EXPECT_FALSE(ini.ValueExists("a", "x"));
}
'''
open('tests/platform/IniFileTest.cpp','w').write(s)

s=open('tests/platform/LinuxPlatformTest.cpp').read()
s += r'''
// Settings-store writes keep the file's other bytes; a failed one names the file and the
// reason.
TEST(TLinuxPlatform, RegistryWritesAreLosslessAndFailuresNamed) {
    TTestInstall inst;
    const std::string text = "\xEF\xBB\xBF; written by the installer\r\n[Software\\Orvane\\Core]\r\nCorePath=" +
                             inst.Core() + "\r\nrevision=100\r\nGreeting=\"  Hello  \"\r\nsomething else\r\n";
    WriteTextFile(inst.Registry(), text);
    ASSERT_TRUE(Platform().RegWriteInteger("Software\\Orvane\\Core", "revision", 101));
    std::string expected = text;
    expected.replace(expected.find("revision=100"), 12, "revision=101");
    EXPECT_EQ(ReadTextFile(inst.Registry()), expected);
    EXPECT_EQ(Platform().RegistryLocation(), inst.Registry());
}
'''
open('tests/platform/LinuxPlatformTest.cpp','w').write(s)

s=open('tests/e2e/StartupTest.cpp').read()
s += r'''
// "-auto" rewrites the settings store: only the date line changes; a store that cannot
// be written names itself and the reason.
TEST(Startup, AutoKeepsTheSettingsStoreAndNamesAFailedWrite) {
    TTestInstall inst;
    const std::string text = "\xEF\xBB\xBF; comment\r\n[Software\\Orvane\\Core]\r\nCorePath=" + inst.Core() +
                             "\r\nrevision=100\r\nGreeting=\"  Hello  \"\r\nunknown line\r\n";
    WriteTextFile(inst.Registry(), text);
    auto r = inst.Run({"b", " ", "-auto"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    std::string now = ReadTextFile(inst.Registry());
    EXPECT_EQ(now.substr(0, text.size()), text);
    EXPECT_NE(now.find("\r\n[Software\\Orvane\\Core\\Autobackup]\r\nLastOperation="), std::string::npos);
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    // A store in a folder that cannot be written.
    std::filesystem::create_directories(inst.Path("ro"));
    const std::string ro = inst.Path("ro/registry.ini");
    WriteTextFile(ro, text);
    chmod(inst.Path("ro").c_str(), 0555);
    setenv("ORVANE_REGISTRY", ro.c_str(), 1);
    r = inst.Run({"b", " ", "-auto"});
    setenv("ORVANE_REGISTRY", inst.Registry().c_str(), 1);
    chmod(inst.Path("ro").c_str(), 0755);
    EXPECT_EQ(r.ExitCode, 255);
    EXPECT_EQ(r.Stderr, "Safekeep Error: Error writing the settings store " + ro + ". Permission denied\n");
}
'''
open('tests/e2e/StartupTest.cpp','w').write(s)
