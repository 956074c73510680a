#include <gtest/gtest.h>

#include "IUSParser.h"

// Types 0 to 4 name the device families; every other type has no parser.
TEST(ParserFactory, UnknownTypesGiveNoParser) {
    for (int type : {-100, -1, 5, 6, 7, 8, 1000}) EXPECT_EQ(CreateParserForType(type), nullptr) << type;
}

TEST(ParserFactory, BuiltFamiliesCreateAndDestroy) {
    for (int type = 0; type <= 4; ++type) {
        IUSParser *parser = CreateParserForType(type);
        if (!parser) continue;  // a family not built into this program
        EXPECT_EQ(parser->GetStatus(), 0) << type;
        EXPECT_GT(parser->GetChannelNum(), 0) << type;
        DestroyParserForType(parser, type);
    }
}

TEST(ParserFactory, DestroyingNullDoesNothingForEveryType) {
    for (int type = -1; type <= 8; ++type) DestroyParserForType(nullptr, type);
    SUCCEED();
}
