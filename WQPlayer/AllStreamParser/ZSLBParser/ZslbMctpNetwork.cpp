// Configuration of ZSLB devices: the network settings, read and written in
// seven groups (0 basic, 1 mobile viewing, 2 e-mail, 3 IP lists, 4 SMS,
// 5 FTP, 6 daylight saving and system attributes).
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "ByteOrder.h"
#include "NetUtils.h"
#include "ZslbParser.h"

using mctp::AcceptRule;
using mctp::Link;
using mctp::Segment;

namespace {
using ConfigGuard = std::lock_guard<std::recursive_mutex>;

template <typename T>
Segment Seg(const T &record) {
    return Segment{&record, sizeof record};
}

// Reads the decimal number at the start of the fixed-width deviceType field. It skips spaces and
// tabs, takes one optional sign, then reads digits, and stops at the field's end, so an
// unterminated field is never read past. For example, " -12x" gives -12, and a field with no digit
// gives 0.
long DeviceTypeNumber(const _SystemInfo_ &info) {
    long v = 0;
    size_t i = 0;
    const size_t width = sizeof info.deviceType;
    while (i < width && (info.deviceType[i] == ' ' || info.deviceType[i] == '\t')) ++i;
    bool negative = false;
    if (i < width && (info.deviceType[i] == '+' || info.deviceType[i] == '-')) negative = info.deviceType[i++] == '-';
    for (; i < width && info.deviceType[i] >= '0' && info.deviceType[i] <= '9'; ++i)
        v = std::min<long>(v * 10 + (info.deviceType[i] - '0'), 0x7fffffff);
    return negative ? -v : v;
}

std::string Dotted(const uint8_t *a) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return text;
}

void PrintIpList(const char *label, const _BWIpAddr_ *entries, int used) {
    // Prints at most six entries, whatever the device-supplied count says, and a zero or negative
    // count prints none.
    for (int i = 0; i < std::min(used, 6); ++i) {
        std::printf("%s %s\n", label, Dotted(entries[i].address).c_str());
        std::printf("enalbe %d,listbox num %d\n", entries[i].enable, entries[i].box);
    }
}
}  // namespace

// ---------------------------------------------------------------- reading

int ZslbParser::GetNetwork(int type) {
    // Takes the same lock as the other configuration operations, so only one of them talks to the
    // device at a time.
    ConfigGuard config(m_configLock);
    // The link stops when m_configAbort is raised and closes itself on every return path below.
    Link link(&m_configAbort);
    if (!OpenSetup(link)) return 0;
    // Filled here and queued only when complete: a failed read leaves the
    // queue and its pool as they were.
    _NetworkSetting net{};
    net.basic.dhcp = 0;

    _SystemInfo_ info{};
    // Every group starts with the device information. Its first 64 bytes become interfaceName,
    // which group 0 sends back to pick the network interface it reads and writes.
    if (GetExchange(link, "HI_SRDK_DEV_GetDeviceInfo", 30, {}, &info, sizeof info) < 0) return 0;
    static_assert(sizeof net.interfaceName == 64, "the first 64 bytes of the device information");
    std::memcpy(net.interfaceName, &info, sizeof net.interfaceName);
    std::printf("Device Type:%x\n", unsigned(DeviceTypeNumber(info)));

    if (type == 0) {
        _BasicNetSetting &b = net.basic;
        DhcpBlock dhcp{};
        if (GetExchange(link, "HI_SRDK_NET_Network_DHCP_Client_GetAttr", 31, {}, dhcp.bytes, sizeof dhcp.bytes) < 0)
            return 0;
        b.dhcp = dhcp.dhcp();
        std::printf("DHCP_STATUS: %d\n", int(b.dhcp));
        InterfaceBlock dev{};
        // got is the length the device announced, which may differ from sizeof dev.bytes. Here it
        // is only tested for failure and logged.
        long got = GetExchange(link, "HI_SRDK_NET_Network_GetNetdevAttr", 32, {Seg(net.interfaceName)}, dev.bytes,
                               sizeof dev.bytes);
        if (got < 0) return 0;
        std::memcpy(b.address, dev.address(), 4);
        std::memcpy(b.mask, dev.mask(), 4);
        std::printf("LEN %ld/%d\n", got, int(sizeof dev.bytes));
        DnsListBlock dns{};
        if (GetExchange(link, "HI_SRDK_NET_Network_GetDNSList", 33, {}, dns.bytes, sizeof dns.bytes) < 0) return 0;
        std::memcpy(b.dns, dns.bytes, sizeof b.dns);
        GatewayBlock gateway{};
        if (GetExchange(link, "HI_SRDK_NET_Network_GetDefaultGateway", 34, {}, gateway.bytes, sizeof gateway.bytes) < 0)
            return 0;
        std::memcpy(b.gateway, gateway.gateway(), 4);
        PortBlock port{};
        if (GetExchange(link, "HI_SRDK_NET_GetWebServerPort", 35, {}, port.bytes, sizeof port.bytes) < 0) return 0;
        b.webPort = port.port();
        std::printf("WebServerPort %d\n", int(b.webPort));
        port = PortBlock{};
        if (GetExchange(link, "HI_SRDK_NET_GetMctpServerPort", 36, {}, port.bytes, sizeof port.bytes) < 0) return 0;
        b.mctpPort = port.port();
        std::printf("MCTPPORT %d\n", int(b.mctpPort));
        // Read straight into the record: GetExchange copies into it only after a whole reply, so a
        // failed read leaves it as net{} made it.
        if (GetExchange(link, "HI_SRDK_NET_GetPppoeAttr", 37, {}, &b.pppoe, sizeof b.pppoe) < 0) return 0;
        const mctp::Word one(1);
        // The DDNS request carries one word of value 1 as its only argument.
        if (GetExchange(link, "HI_SRDK_NET_GetDdnsAttr", 38, {one.segment()}, &b.ddns, sizeof b.ddns) < 0) return 0;
    }
    // Printed for every group. For groups other than 0 the basic address and mask are still zero,
    // so both show as 0.0.0.0.
    std::printf("END BASIC:%s,MASK %s\n", Dotted(net.basic.address).c_str(), Dotted(net.basic.mask).c_str());

    if (type == 1) {
        net.mobile.port = 0;
        MobileServiceBlock service{};
        if (GetExchange(link, "HI_SRDK_NET_MOBILE_GetOwspAttr", 51, {}, service.bytes, sizeof service.bytes) < 0)
            return 0;
        net.mobile.port = service.port();
        std::printf("Mobile Port %d,Max User %d\n", int(service.port()), int(service.maxUser()));
        MobileBlock mobile{};
        if (GetExchange(link, "HI_SRDK_NET_MOBILE_GetAttr", 52, {}, mobile.bytes, sizeof mobile.bytes) < 0) return 0;
        // Turns the stream rate into a class from 0 to 3; for example, 96 gives class 2. Any other
        // rate leaves streamClass as net{} made it, the same as a rate of 32.
        switch (mobile.stream()) {
        case 32: net.mobile.streamClass = 0; break;
        case 64: net.mobile.streamClass = 1; break;
        case 96: net.mobile.streamClass = 2; break;
        case 128: net.mobile.streamClass = 3; break;
        default: break;
        }
    } else if (type == 2) {
        // Gathered until all 3376 data bytes are in, however the device cuts them.
        if (GetExchange(link, "HI_SRDK_NET_GetEmailAttr", 53, {}, &net.email, sizeof net.email) < 0) return 0;
    } else if (type == 3) {
        // The allow and block counts come from the device, and PrintIpList caps each at six.
        if (GetExchange(link, "HI_SRDK_BWIP_GetAttr", 54, {}, &net.ipFilter, sizeof net.ipFilter) < 0) return 0;
        const _BWIpParameter_ &f = net.ipFilter;
        std::printf("MODE %d,BNUM %d,WNUM %d\n", f.mode, f.blockCount, f.allowCount);
        PrintIpList("ALLOW", f.allow, f.allowCount);
        PrintIpList("BLOCK", f.block, f.blockCount);
    } else if (type == 4) {
        if (GetExchange(link, "HI_SRDK_NETSMS_GetAttr", 55, {}, &net.sms, sizeof net.sms) < 0) return 0;
    } else if (type == 5) {
        if (GetExchange(link, "HI_SRDK_FTP_GetAttr", 56, {}, &net.ftp, sizeof net.ftp) < 0) return 0;
    } else if (type == 6) {
        _AdvancedSetting_ &adv = net.advanced;
        if (GetExchange(link, "HI_SRDK_SYS_GetDaylightAttr", 57, {}, &adv.daylight, sizeof adv.daylight) < 0) return 0;
        if (GetExchange(link, "HI_SRDK_SYS_GetSystemAttr", 58, {}, &adv.system, sizeof adv.system) < 0) return 0;
        // Keeps a copy of the system attributes on the parser as well as in the queued setting.
        m_systemAttr = adv.system;
    }

    // Reached only after every request of the group succeeded. When no free note is available, the
    // read result is dropped and 0 is returned.
    _NetworkSetting *queued = m_networks.GetFreeNote();
    if (!queued) return 0;
    *queued = net;
    m_networks.AddDataNote(queued);
    return 1;
}

// ---------------------------------------------------------------- writing

bool ZslbParser::SaveAfterNetwork(Link &link) {
    // Requests the flash save that makes the network settings persist.
    if (!link.Send("HI_SRDK_DEV_SaveFlash", 17, {})) return false;
    mctp::Head head;
    // No reply, or one without the status line: the device may already be
    // restarting its network; the save is taken as done.
    if (!link.ReadReplyHead(head) || !head.status) return true;
    // When a status line is present, the save counts only if it carries a code and that code is 0.
    return head.hasCode && head.code == 0;
}

int ZslbParser::SetNetwork(_NetworkSetting setting, int type) {
    // A group the device has no request for: nothing sent, nothing done.
    if (type < 0 || type > 6) return 0;
    ConfigGuard config(m_configLock);
    Link link(&m_configAbort);
    if (!OpenSetup(link)) return 0;
    // Each set request below counts as done only when its reply contains this marker.
    const char *done = "Segment-Num:0";
    bool ok = false;
    switch (type) {
    case 0: {
        const _BasicNetSetting &b = setting.basic;
        DhcpBlock dhcp{};
        // Reads the current DHCP block and changes only its DHCP flag, so the other fields go back
        // exactly as the device sent them.
        if (GetExchange(link, "HI_SRDK_NET_Network_DHCP_Client_GetAttr", 31, {}, dhcp.bytes, sizeof dhcp.bytes) < 0)
            return 0;
        dhcp.setDhcp(b.dhcp);
        std::printf("SET DHCP %ld,AutoAllocDNS %ld,NetDevName(%s)\n", long(b.dhcp), long(dhcp.autoAllocDns()),
                    dhcp.netDevName().c_str());
        if (!SetExchange(link, "HI_SRDK_NET_Network_DHCP_Client_SetAttr", 32, {Seg(dhcp.bytes)}, done)) return 0;
        InterfaceBlock dev{};
        // The same read-modify-write as for DHCP: only the address and mask are replaced in the
        // interface block.
        if (GetExchange(link, "HI_SRDK_NET_Network_GetNetdevAttr", 32, {Seg(setting.interfaceName)}, dev.bytes,
                        sizeof dev.bytes) < 0)
            return 0;
        std::memcpy(dev.address(), b.address, 4);
        std::memcpy(dev.mask(), b.mask, 4);
        if (!SetExchange(link, "HI_SRDK_NET_Network_SetNetdevAttr", 42, {Seg(setting.interfaceName), Seg(dev.bytes)},
                         done))
            return 0;
        if (!SetExchange(link, "HI_SRDK_NET_Network_SetDNSList", 43, {Seg(b.dns)}, done)) return 0;
        GatewayBlock gateway{};
        // The gateway block is also read first, so only its gateway address changes.
        if (GetExchange(link, "HI_SRDK_NET_Network_GetDefaultGateway", 34, {}, gateway.bytes, sizeof gateway.bytes) < 0)
            return 0;
        std::memcpy(gateway.gateway(), b.gateway, 4);
        if (!SetExchange(link, "HI_SRDK_NET_Network_SetDefaultGateway", 44, {Seg(gateway.bytes)}, done)) return 0;
        PortBlock web{}, mctpPort{};
        web.setPort(b.webPort);
        mctpPort.setPort(b.mctpPort);
        if (!SetExchange(link, "HI_SRDK_NET_SetWebServerPort", 45, {Seg(web.bytes)}, done)) return 0;
        if (!SetExchange(link, "HI_SRDK_NET_SetMctpServerPort", 46, {Seg(mctpPort.bytes)}, done)) return 0;
        _PPPOESetting pppoe = b.pppoe;
        // PPPoE mode 1 is kept. Any other mode becomes 0 when DHCP is on and 2 when it is off; for
        // example, mode 3 with dhcp 1 is sent as 0.
        if (pppoe.mode != 1) pppoe.mode = b.dhcp ? 0 : 2;
        if (!SetExchange(link, "HI_SRDK_NET_SetPppoeAttr", 47, {Seg(pppoe)}, done)) return 0;
        std::printf("BasicNet->DDNS %d\n", int(sizeof b.ddns));   // its name, user and password stay out of the log
        const mctp::Word one(1);
        ok = SetExchange(link, "HI_SRDK_NET_SetDdnsAttr", 48, {Seg(b.ddns), one.segment()}, done);
        mctp::LogReply("DDNS", link);
        // The settings are saved to flash only after every basic request, DDNS included,
        // succeeded.
        if (!ok || !SaveAfterNetwork(link)) return 0;

        // The pause gives the device time to apply its new address before a reconnection is tried.
        SleepMs(Timings().networkSettleMs);
        // The device now answers at its new address, and its MCTP server port
        // is the port of its media service; configuration stays on the setup
        // port.
        const std::string address = Dotted(b.address);
        // If the address or the MCTP port changed, the new values are stored under m_textLock. The
        // link is then reopened, because OpenSetup connects to whatever Address() gives. Once the
        // save has succeeded, 1 is returned whatever the reopen gives.
        if (address != Address() || int(b.mctpPort) != m_port.load()) {
            {
                std::lock_guard<std::mutex> l(m_textLock);
                CopyText(m_deviceAddress, address.c_str());
            }
            m_port = int(b.mctpPort);
            link.Close();
            OpenSetup(link);
        }
        return 1;
    }
    case 1: {
        MobileBlock mobile{};
        // A read-modify-write: only the stream rate is replaced in the block the device sent.
        if (GetExchange(link, "HI_SRDK_NET_MOBILE_GetAttr", 62, {}, mobile.bytes, sizeof mobile.bytes) < 0) return 0;
        static const int32_t kStreams[] = {32, 64, 96, 128};
        // Turns the class back into a rate; for example, class 2 sends 96, and a class of 4 or
        // more sends 0.
        mobile.setStream(setting.mobile.streamClass < 4 ? kStreams[setting.mobile.streamClass] : 0);
        if (!SetExchange(link, "HI_SRDK_NET_MOBILE_SetAttr", 63, {Seg(mobile.bytes)}, done)) return 0;
        MobileServiceBlock service{};
        if (GetExchange(link, "HI_SRDK_NET_MOBILE_GetOwspAttr", 51, {}, service.bytes, sizeof service.bytes) < 0)
            return 0;
        service.setPort(uint16_t(setting.mobile.port));
        if (!SetExchange(link, "HI_SRDK_NET_MOBILE_SetOwspAttr", 60, {Seg(service.bytes)}, done)) return 0;
        return SaveAfterNetwork(link) ? 1 : 0;
    }
    case 2:
        // With &&, the flash save is sent only when the e-mail settings were accepted.
        ok = SetExchange(link, "HI_SRDK_NET_SetEmailAttr", 63, {Seg(setting.email)}, done) &&
             SetExchange(link, "HI_SRDK_DEV_SaveFlash", 17, {}, done);
        break;
    case 3:
        // Groups 3, 5 and 6 send no flash save here, so the set replies alone decide the result.
        ok = SetExchange(link, "HI_SRDK_BWIP_SetAttr", 64, {Seg(setting.ipFilter)}, done);
        mctp::LogReply("ip firewall", link);
        break;
    case 4:
        ok = SetExchange(link, "HI_SRDK_NETSMS_SetAttr", 65, {Seg(setting.sms)}, done) &&
             SetExchange(link, "HI_SRDK_DEV_SaveFlash", 17, {}, done);
        break;
    case 5:
        ok = SetExchange(link, "HI_SRDK_FTP_SetAttr", 65, {Seg(setting.ftp)}, done);
        mctp::LogReply("FTP", link);
        break;
    case 6:
        ok = SetExchange(link, "HI_SRDK_SYS_SetDaylightAttr", 67, {Seg(setting.advanced.daylight)}, done);
        mctp::LogReply("daylight", link);
        // The system attributes are sent only if the daylight settings were accepted, and both
        // replies are logged either way.
        ok = ok && SetExchange(link, "HI_SRDK_SYS_SetSystemAttr", 68, {Seg(setting.advanced.system)}, done);
        mctp::LogReply("SetSystemAttr", link);
        break;
    }
    return ok ? 1 : 0;
}
