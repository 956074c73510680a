// DDNS lookups of the live protocol, against a lookup service on loopback
// that answers with the input. First byte even: the HTTP lookup, the rest is
// the service's reply. Odd: the port-6060 lookup; the next byte is the length
// of the greeting, which is sent first, then the rest answers the request.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "NetUtils.h"
#include "OwspParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz::LoopbackPeer peer;
    static bool once = [] {
        // A greeting shorter than the client waits for holds it for the
        // receive time-out: keep that short so such inputs stay cheap.
        SetRecvTimeoutMs(100);
        SetConnectTimeoutMs(5000);
        OwspDdnsSettings settings;
        settings.httpDomain = "ddns.example";
        settings.httpWebHost = "127.0.0.1";
        settings.httpPort = peer.Port();
        settings.tcpDomain = "tcp.example";
        settings.tcpHost = "127.0.0.1";
        settings.tcpPort = peer.Port();
        OwspParser::SetDdnsSettings(settings);
        return true;
    }();
    (void)once;
    if (size == 0 || peer.Port() == 0) return 0;

    static OwspParser parser;   // big receive buffer: one for all inputs
    if (data[0] & 1) {
        const size_t greeting = size > 1 ? std::min<size_t>(data[1], size - 2) : 0;
        const uint8_t *first = data + std::min<size_t>(2, size);
        const size_t restAt = std::min(size, 2 + greeting);
        const std::string answer(reinterpret_cast<const char *>(data + restAt), size - restAt);
        const std::string hello(reinterpret_cast<const char *>(first), greeting);
        peer.Serve([hello, answer](int fd) {
            fuzz::LoopbackPeer::Write(fd, reinterpret_cast<const uint8_t *>(hello.data()), hello.size());
            if (fuzz::LoopbackPeer::Read(fd, 112).size() < 112) return;   // the client gave up
            fuzz::LoopbackPeer::Write(fd, reinterpret_cast<const uint8_t *>(answer.data()), answer.size());
        });
        parser.ResolveDdnsTcp("camera.tcp.example");
    } else {
        const std::string answer(reinterpret_cast<const char *>(data + 1), size - 1);
        peer.Serve([answer](int fd) {
            if (fuzz::LoopbackPeer::Read(fd, 1 << 16, "\r\n\r\n\r\n").find("\r\n\r\n\r\n") == std::string::npos)
                return;
            fuzz::LoopbackPeer::Write(fd, reinterpret_cast<const uint8_t *>(answer.data()), answer.size());
        });
        parser.ResolveDdnsHttp("camera.ddns.example");
    }
    peer.WaitIdle();
    return 0;
}
