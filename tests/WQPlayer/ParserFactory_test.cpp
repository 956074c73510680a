#include <gtest/gtest.h>

#include "IUSParser.h"

// Types 0 to 4 name the device families; every other type has no parser.
TEST(ParserFactory, UnknownTypesGiveNoParser) {
    for (int type : {-100, -1, 5, 6, 7, 8, 1000}) EXPECT_EQ(CreateParserForType(type), nullptr) << type;
}

TEST(ParserFactory, BuiltFamiliesCreateReadyParsersAndDestroyThem) {
    // The live protocol (0), ZSLB (1), SDVR/HBMS (2), the 500-byte request
    // protocol (3) and the JSON protocol (4) are built.
    const struct { int type; bool built; } cases[] = {{0, true}, {1, true}, {2, true}, {3, true}, {4, true}};
    for (const auto &c : cases) {
        IUSParser *parser = CreateParserForType(c.type);
        EXPECT_EQ(parser != nullptr, c.built) << c.type;
        if (!parser) continue;
        EXPECT_EQ(parser->GetStatus(), 0) << c.type;
        // An unused parser stops cleanly on destruction.
        DestroyParserForType(parser, c.type);
    }
}

TEST(ParserFactory, DestroyingNullDoesNothingForEveryType) {
    for (int type = -1; type <= 8; ++type) DestroyParserForType(nullptr, type);
    SUCCEED();
}
