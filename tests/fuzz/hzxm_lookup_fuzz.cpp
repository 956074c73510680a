// Device-ID lookup reply: whatever the lookup service sends (16-byte head and
// an XML text, in any form) up to its close, read by the parser's own reply
// reader from a connected socket.
#include <unistd.h>

#include <cstdint>

#include "FuzzSupport.h"
#include "HzxmParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static HzxmParser parser;   // one for all inputs: see hzxm_command_fuzz.cpp
    // The peer has closed once its bytes are read; one empty poll ends the wait.
    HzxmTimings timings;
    timings.lookupPolls = 1;
    timings.lookupPollMs = 0;
    parser.SetTimings(timings);
    const int sock = fuzz::SocketWithBytes(data, size);
    if (sock < 0) return 0;
    parser.SetLookupSocketForTest(sock);
    parser.ReadDeviceAddressReply();   // closes the socket
    return 0;
}
