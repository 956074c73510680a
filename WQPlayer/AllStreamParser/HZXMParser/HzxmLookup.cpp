// Device-ID lookup: a device given by its ID is asked for at the lookup
// service, which answers with the device's current address and media port.
#include <tinyxml.h>

#include <cstdlib>
#include <cstring>

#include "ByteOrder.h"
#include "HzxmParser.h"
#include "NetUtils.h"
#include "WQLog.h"

namespace {
constexpr size_t kLookupReplyBuffer = 5120;
constexpr uint32_t kLookupWord1 = 201;
constexpr uint32_t kLookupWord2 = 1042;

}  // namespace

// An address without a '.' is a device ID, whatever else it holds: IDs such
// as "AA:BB:CC:DD:EE:FF", and even "localhost", go to the lookup service.
bool HzxmParser::IsDeviceId(const char *address) {
    if (!address || !*address) return false;
    return std::strchr(address, '.') == nullptr;
}

std::vector<uint8_t> HzxmParser::MakeDeviceAddressRequest(const char *deviceId) {
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0 ", "utf-8", ""));
    TiXmlElement *message = new TiXmlElement("DeviceMessage");
    TiXmlElement *id = new TiXmlElement("DeviceID");
    id->LinkEndChild(new TiXmlText(deviceId ? deviceId : ""));
    message->LinkEndChild(id);
    doc.LinkEndChild(message);
    TiXmlPrinter printer;
    doc.Accept(&printer);
    std::string xml = printer.Str();

    std::vector<uint8_t> request(16 + xml.size(), 0);
    WriteBE32(&request[0], kLookupWord1);
    WriteBE32(&request[4], kLookupWord2);
    WriteBE32(&request[8], static_cast<uint32_t>(xml.size()));
    std::memcpy(&request[16], xml.data(), xml.size());
    return request;
}

int HzxmParser::QueryDeviceAddress(const char *deviceId) {
    m_status.store(Statue_CONNECTING);
    int sock = CreateTcpSocket();
    if (sock < 0) return 0;
    if (ConnectWithTimeout(sock, m_lookupHost.c_str(), m_lookupPort, &m_abortConnect) != 0) {
        // The failed connect has closed the socket.
        m_status.store(Statue_CONNECT_FAIL);
        return 0;
    }
    m_lookupSocket.store(sock);
    std::vector<uint8_t> request = MakeDeviceAddressRequest(deviceId);
    if (SendData(sock, request.data(), static_cast<int>(request.size())) > 0) return 1;
    m_status.store(Statue_NET_ERROR);
    CloseSocket(m_lookupSocket.exchange(-1));
    return 0;
}

namespace {

// Reads a lookup reply held in `bytes`: 1 with the address (and the port when
// the reply names one), 0 for a reply that answers nothing usable, -1 while
// the reply may still be incomplete.
int ParseDeviceAddressReply(const char *bytes, size_t count, std::string &address, int &port) {
    if (count < 16) return -1;
    uint32_t word = 0;
    std::memcpy(&word, bytes + 12, 4);
    if (word == 0) return 0;
    std::string xml(bytes + 16, strnlen(bytes + 16, count - 16));   // up to the first zero
    if (xml.size() < 35) return -1;
    // Read the document byte-wise whatever encoding it names: a UTF-8 read
    // would step over the terminator after a trailing multibyte lead byte.
    TiXmlDocument doc;
    doc.Parse(xml.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    if (doc.Error() || !doc.RootElement()) return -1;
    address.clear();
    port = -1;
    for (TiXmlElement *outer = doc.RootElement()->FirstChildElement(); outer; outer = outer->NextSiblingElement()) {
        for (TiXmlElement *e = outer->FirstChildElement(); e; e = e->NextSiblingElement()) {
            const char *text = e->GetText();
            if (!text) continue;
            if (std::strcmp(e->Value(), "DeviceIP") == 0)
                address = text;
            else if (std::strcmp(e->Value(), "MediaPort") == 0)
                port = std::atoi(text);
        }
    }
    return 1;
}

}  // namespace

int HzxmParser::ReadDeviceAddressReply() {
    int sock = m_lookupSocket.load();
    if (sock < 0) return 0;
    // One byte stays zero so the reply text always ends inside the buffer.
    std::vector<char> buffer(kLookupReplyBuffer, 0);
    size_t fill = 0;
    std::string address;
    int port = -1;
    int parsed = -1;
    bool failed = false;
    // A reply may come in several pieces: read until it is whole, the buffer
    // is full or the polls run out.
    // Stop gives up the wait at once.
    for (int polls = 0; polls < m_timings.lookupPolls && fill < kLookupReplyBuffer - 1 && !m_abortConnect.load();) {
        int got = RecvIfReady(sock, buffer.data() + fill, static_cast<int>(kLookupReplyBuffer - 1 - fill));
        if (got < 0) {
            failed = fill == 0;
            break;
        }
        if (got == 0) {
            ++polls;
            SleepMs(m_timings.lookupPollMs);
            continue;
        }
        fill += static_cast<size_t>(got);
        parsed = ParseDeviceAddressReply(buffer.data(), fill, address, port);
        if (parsed >= 0) break;
    }
    CloseSocket(m_lookupSocket.exchange(-1));
    if (fill == 0 || failed) {
        m_status.store(Statue_NET_ERROR);
        return 0;
    }
    if (parsed != 1) {
        if (parsed < 0) WQLog("device-ID lookup reply incomplete or not readable");
        return 0;
    }
    if (address.empty() || address.size() >= sizeof m_deviceAddress) {
        WQLog("device-ID lookup reply without a usable address");
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_addressLock);
        std::memset(m_deviceAddress, 0, sizeof m_deviceAddress);
        std::memcpy(m_deviceAddress, address.data(), address.size());
    }
    if (port > 0 && port < 65536) m_port.store(port);
    return 1;
}
