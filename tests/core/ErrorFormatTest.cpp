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
        throw EAbort();
    } catch (const EOrvError& e) {
        EXPECT_STREQ(e.what(), "Aborted by user");
    }
}
