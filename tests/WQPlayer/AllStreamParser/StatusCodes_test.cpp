/*
 * Checks that each player status code maps to a fixed English text. Codes -3 to -8 share "Login
 * fail", while -11, -12, -17 and codes outside the list, such as 7 or 100, give an empty string. A
 * translation table set with SetDesStringsTable replaces a text by looking up its English wording.
 */
#include <gtest/gtest.h>

#include "IUSParser.h"
#include "StatusCodes.h"

TEST(StatusTexts, EveryCodeHasItsText) {
    const struct { int code; const char *text; } cases[] = {
        {0, "Player Ready"}, {1, "Playing"}, {2, "Stopped"}, {3, "Connect to server fail"},
        {4, "Connect to server..."}, {5, "Connect to server successfully"}, {6, "Pause"},
        {-1, "Invalid password"}, {-2, "Invalid user"}, {-3, "Login fail"}, {-4, "Login fail"},
        {-5, "Login fail"}, {-6, "Login fail"}, {-7, "Login fail"}, {-8, "Login fail"},
        {-9, "Network error"}, {-10, "No response"}, {-11, ""}, {-12, ""},
        {-13, "Beyond the max channel"}, {-14, "Max User error"}, {-15, "Record file over"},
        {-16, "The user is limited of authority"}, {-17, ""}, {7, ""}, {100, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WQPlayerDescription::localizedDescriptionWithCode(c.code), c.text) << "code " << c.code;
}

TEST(StatusTexts, TranslationTableIsUsedAndEnglishIsTheFallback) {
    const std::pair<const char *, const char *> table[] = {{"Network error", "Netzwerkfehler"}};
    // The table is keyed by the English text, so a one-pair table translates only -9 and leaves
    // other codes in English. An empty text stays empty.
    SetDesStringsTable(table, 1);
    EXPECT_EQ(WQPlayerDescription::localizedDescriptionWithCode(-9), "Netzwerkfehler");
    EXPECT_EQ(WQPlayerDescription::localizedDescriptionWithCode(-10), "No response");
    EXPECT_EQ(WQPlayerDescription::localizedDescriptionWithCode(-11), "");
    // Clearing the table with nullptr and 0 makes lookups return the English texts again, as the
    // next check shows.
    SetDesStringsTable(nullptr, 0);
    EXPECT_EQ(WQPlayerDescription::localizedDescriptionWithCode(-9), "Network error");
}
