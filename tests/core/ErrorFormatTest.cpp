/*
 * Checks the text that errors and messages show: OrvFormat fills its specifiers from left to
 * right, EAbort brings its own message, and PrintableText turns control characters and invalid
 * UTF-8 into visible \x codes.
 */
#include "core/EOrvError.h"
#include "core/OrvFormat.h"

#include <gtest/gtest.h>

TEST(OrvFormat, FillsSpecifiersInOrder) {
    EXPECT_EQ(OrvFormat("Error renaming file %s to %s. %s", "a", std::string("b"), "c"),
              "Error renaming file a to b. c");
    EXPECT_EQ(OrvFormat("Processing file %d of %d", 3, 10), "Processing file 3 of 10");
    EXPECT_EQ(OrvFormat("100%% of %s", "x"), "100% of x");
    // Missing arguments leave the specifier; surplus ones are dropped.
    EXPECT_EQ(OrvFormat("%s and %s", "one"), "one and %s");
    EXPECT_EQ(OrvFormat("none", 1, 2), "none");
}

TEST(EOrvError, AbortCarriesTheFixedText) {
    try {
        // Caught through its base class, so a handler for EOrvError also receives an abort.
        throw EAbort();
    } catch (const EOrvError& e) {
        EXPECT_STREQ(e.what(), "Aborted by user");
    }
}

TEST(OrvFormat, PrintableTextCannotDriveATerminal) {
    // Some literals are split after a hex escape, since C++ would otherwise read the following 2
    // as one more hex digit.
    struct Case {
        std::string Text;
        std::string Shown;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"caf\xC3\xA9 \xE2\x82\xAC.txt", "caf\xC3\xA9 \xE2\x82\xAC.txt"}, // UTF-8 stays
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"a\nb\r\tc\x7f", "a\\x0ab\\x0d\\x09c\\x7f"},
        {"\xC2\x9B" "2J", "\\xc2\\x9b2J"}, // C1 control (CSI) in UTF-8
        {"\x9b" "2J", "\\x9b2J"},          // a lone 8-bit CSI
        {"\xFF\xC3", "\\xff\\xc3"},        // not UTF-8
        {"C:\\x\\y", "C:\\x\\y"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrintableText(c.Text), c.Shown);
    // Passing true keeps the CR and LF, yet ESC is still escaped.
    EXPECT_EQ(PrintableText("one\r\ntwo\x1b", true), "one\r\ntwo\\x1b");
}
