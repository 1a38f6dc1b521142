#include "core/TCommandLine.h"

#include <gtest/gtest.h>

TEST(TCommandLine, SwitchesIgnoreCaseAndStandAnywhere) {
    TCommandLine c({"/opt/orvndbm", "B", "-AUTO", "script.ini", "/E", "-bfn", "out.qkp", "x", "-delc"});
    EXPECT_EQ(c.Param(1), "B");
    EXPECT_TRUE(c.FindSwitch("auto"));
    EXPECT_TRUE(c.FindSwitch("e"));
    EXPECT_FALSE(c.FindSwitch("q"));
    EXPECT_FALSE(c.FindSwitch("script.ini"));
    EXPECT_EQ(c.GetArg("BFN"), "out.qkp");
    EXPECT_EQ(c.GetArg("delc"), ""); // the switch is last
    EXPECT_EQ(c.GetArg("deld"), ""); // absent
    EXPECT_EQ(c.FindSwitchIndex("auto", "-/", true), 2);
    EXPECT_EQ(c.FindSwitchIndex("auto", "-/", false), -1);
    EXPECT_EQ(c.FindSwitchIndex("x", "", true), 7); // no switch characters: any parameter
}

TEST(TCommandLine, IntegerValues) {
    struct Case {
        std::vector<std::string> params;
        int expected;
    } cases[] = {
        {{"p", "r", "f", "-new_rev", "12"}, 12},
        {{"p", "r", "f", "/NEW_REV", "-3"}, -3},
        {{"p", "r", "f", "-new_rev", "12a"}, -1},
        {{"p", "r", "f", "-new_rev"}, -1},
        {{"p", "r", "f"}, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(TCommandLine(c.params).GetIntValue("new_rev", -1), c.expected);
}

TEST(TCommandLine, GetValueSkipsShortParameters) {
    // A lone "-" is shorter than two characters and is never a switch.
    TCommandLine c({"p", "-", "defbkpdir", "-defbkpdir", "/backups"});
    EXPECT_EQ(c.GetValue("defbkpdir"), "/backups");
    EXPECT_EQ(c.GetValue("defbkpdir", ""), "-defbkpdir");
}

TEST(TextRoutines, LineBreaksAndSafeNames) {
    EXPECT_EQ(DecodeLineBreaks("one\\Ntwo\\nthree"), "one\r\ntwo\\nthree");
    EXPECT_EQ(MakeFileNameSafe("12/16/2026 a.b:c<d>e\\f|g\"h*?"), "12_16_2026 a_b_c_d_e_f_g_h*?");
}
