#include "IUSParser.h"
#include "OWSPParser/OwspParser.h"
#include "HZXMParser/HzxmParser.h"
#include "ZSLBParser/ZslbParser.h"
#include "HBParser/HbParser.h"
#include "RMParser/RmParser.h"

// Each device family adds its parser here when it is built.

IUSParser *CreateParserForType(int type) {
    switch (type) {
    case 0:
        return new OwspParser();
    case 1:
        return new ZslbParser();
    case 2:
        return new HbParser();
    case 3:
        return new RmParser();
    case 4:
        return new HzxmParser();
    default:
        return nullptr;
    }
}

void DestroyParserForType(IUSParser *parser, int type) {
    if (!parser || type < 0 || type > 4) return;
    // Each parser's destructor stops it (and its threads) first.
    delete parser;
}
