// Times as file-name text: only what the C library can break down becomes
// text, and the text always has the usual form.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <regex>
#include <string>

#include "TimeText.h"
#include "TestFiles.h"

// Each case checks two things: the return value, and that the out text is written only on success.
// A refused time leaves "untouched" in place. The year cases bracket the accepted range from both
// sides: the last second of 9999 is written, while 10000 and 999 are refused.
TEST(TimeTextTest, FileTimeTextOnlyForTimesItCanWrite) {
    const struct {
        const char *what;
        time_t when;
        const char *text;   // nullptr: refused
    } cases[] = {
        {"an ordinary time", wqtest::LocalTime(2015, 3, 3, 14, 5, 9), "20150303-140509"},
        {"the last second of year 9999", wqtest::LocalTime(9999, 12, 31, 23, 59, 59), "99991231-235959"},
        {"year 10000", wqtest::LocalTime(10000, 1, 1, 0, 0, 0), nullptr},
        {"2^63 - 1", std::numeric_limits<time_t>::max(), nullptr},
        {"-2^62", -(time_t(1) << 62), nullptr},
        {"year 999", wqtest::LocalTime(999, 6, 1, 12, 0, 0), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = "untouched";
        // The bool result must be true exactly when the case has an expected text.
        EXPECT_EQ(FileTimeText(c.when, &text), c.text != nullptr);
        EXPECT_EQ(text, c.text ? c.text : "untouched");
    }
}

TEST(TimeTextTest, UnwritableTimesFallBackToTheCurrentOne) {
    const std::regex usual("[0-9]{8}-[0-9]{6}");
    const time_t before = std::time(nullptr);
    const std::string text = FileTimeTextOrNow(std::numeric_limits<time_t>::max());
    const time_t after = std::time(nullptr);
    EXPECT_TRUE(std::regex_match(text, usual)) << text;
    std::string low, high;
    ASSERT_TRUE(FileTimeText(before, &low));
    ASSERT_TRUE(FileTimeText(after, &high));
    // The text has fixed-width digits, so string order is time order. Lying between the texts for
    // the times just before and just after the call shows that the current time was used.
    EXPECT_TRUE(text >= low && text <= high) << text;
    EXPECT_EQ(FileTimeTextOrNow(wqtest::LocalTime(2015, 3, 3, 14, 5, 9)), "20150303-140509");
}
