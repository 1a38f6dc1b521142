/*
 * Checks how TCommandLine finds switches, their values and the target among the parameters, and
 * how two text helpers rewrite strings. Parameter 0 is the program and parameter 1 the command, so
 * the target is looked for after them. A switch that takes a value also claims the parameter
 * behind it, which is why the target search must know such switches by name.
 */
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
    // Index 2 is "-AUTO", counting the program as 0. The last argument turns case folding on, so
    // passing false on the next line finds nothing.
    EXPECT_EQ(c.FindSwitchIndex("auto", "-/", true), 2);
    EXPECT_EQ(c.FindSwitchIndex("auto", "-/", false), -1);
    EXPECT_EQ(c.FindSwitchIndex("x", "", true), 7); // no switch characters: any parameter
}

TEST(TCommandLine, IntegerValues) {
    // An expected -1 is the default handed to GetIntValue, returned when the switch, its value or
    // a valid number is absent. The oversized rows would look valid if they wrapped:
    // 18446744073709551617 is 2^64 + 1 and 4294967297 is 2^32 + 1, so both would become 1.
    struct Case {
        std::vector<std::string> params;
        int expected;
    } cases[] = {
        {{"p", "r", "f", "-new_rev", "12"}, 12},
        {{"p", "r", "f", "/NEW_REV", "-3"}, -3},
        {{"p", "r", "f", "-new_rev", "12a"}, -1},
        {{"p", "r", "f", "-new_rev"}, -1},
        {{"p", "r", "f"}, -1},
        // Only in-range decimals are numbers: no hex, no wrap-round past 64 or 32 bits.
        {{"p", "r", "f", "-new_rev", "0x2"}, -1},
        {{"p", "r", "f", "-new_rev", "$10"}, -1},
        {{"p", "r", "f", "-new_rev", "18446744073709551617"}, -1},
        {{"p", "r", "f", "-new_rev", "18446744073709551717"}, -1},
        {{"p", "r", "f", "-new_rev", "4294967297"}, -1},
        {{"p", "r", "f", "-new_rev", "2147483647"}, 2147483647},
        {{"p", "r", "f", "-new_rev", "-2147483648"}, -2147483648},
        {{"p", "r", "f", "-new_rev", "2147483648"}, -1},
        {{"p", "r", "f", "-new_rev", "+7"}, 7},
        {{"p", "r", "f", "-new_rev", "-"}, -1},
        {{"p", "r", "f", "-new_rev", "1e3"}, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(TCommandLine(c.params).GetIntValue("new_rev", -1), c.expected);
}

// In the third row "-delc" claims "5", leaving "full.ini" as the target, while "-install" claims
// nothing and "a.qkp" behind it is taken. "-5" is a target because a leading dash alone does not
// make a known switch.
TEST(TCommandLine, TargetIsTheFirstParameterThatIsNoSwitchNorItsValue) {
    struct Case {
        std::vector<std::string> Params;
        std::string Target;
    } cases[] = {
        {{"p", "b", "full.ini", "-e"}, "full.ini"},
        {{"p", "b", "-e", "-q", "full.ini"}, "full.ini"},
        {{"p", "b", "/E", "-auto", "-delc", "5", "full.ini"}, "full.ini"},
        {{"p", "b", "-bfn", "out.qkp", "full.ini", "-q"}, "full.ini"},
        {{"p", "r", "-restoreold", "old.qkp", "-old_rev", "3", "new.qkp"}, "new.qkp"},
        {{"p", "r", "-DEFBKPDIR", "bk", "/NEW_REV", "4", "-install", "a.qkp"}, "a.qkp"},
        // An absolute Linux path begins with "/" but names no switch.
        {{"p", "b", "-e", "/opt/orvane/bin/full.ini"}, "/opt/orvane/bin/full.ini"},
        {{"p", "c", "-q", "-5"}, "-5"},
        {{"p", "b", "-e", "-q"}, ""},
        {{"p", "b", "-bfn"}, ""},
        {{"p", "b"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TCommandLine(c.Params).Target(), c.Target) << c.Params[2];
}

TEST(TCommandLine, GetValueSkipsShortParameters) {
    // A lone "-" is shorter than two characters and is never a switch.
    TCommandLine c({"p", "-", "defbkpdir", "-defbkpdir", "/backups"});
    EXPECT_EQ(c.GetValue("defbkpdir"), "/backups");
    // With no switch characters the bare word at index 2 matches first, so its value is the
    // parameter at index 3, dash included.
    EXPECT_EQ(c.GetValue("defbkpdir", ""), "-defbkpdir");
}

TEST(TextRoutines, LineBreaksAndSafeNames) {
    // Only the capital \N becomes CRLF; the lower-case \n stays as two characters.
    EXPECT_EQ(DecodeLineBreaks("one\\Ntwo\\nthree"), "one\r\ntwo\\nthree");
    EXPECT_EQ(MakeFileNameSafe("12/16/2026 a.b:c<d>e\\f|g\"h*?"), "12_16_2026 a_b_c_d_e_f_g_h*?");
}
