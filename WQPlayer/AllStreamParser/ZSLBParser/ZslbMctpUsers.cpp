// Configuration of ZSLB devices, common steps and the user, rights, system
// and disk operations. Each operation holds the configuration lock, opens one
// connection to the setup port and closes it on every path (the Link does).
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ZslbParser.h"

using mctp::AcceptRule;
using mctp::Link;
using mctp::Segment;

namespace {
using ConfigGuard = std::lock_guard<std::recursive_timed_mutex>;

template <typename T>
Segment Seg(const T &record) {
    return Segment{&record, sizeof record};
}

// The decimal number at the start of a fixed-width text: white space, an
// optional sign, digits; 0 when no digit follows. Never reads past the field.
long LeadingNumber(const char *text, size_t width) {
    size_t i = 0;
    while (i < width && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < width && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long v = 0;
    for (; i < width && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > 0x7fffffff) v = 0x7fffffff;
    }
    return negative ? -v : v;
}
}  // namespace

// ---------------------------------------------------------------- common steps

bool ZslbParser::OpenSetup(Link &link) { return link.Open(Address(), m_setupPort.load()); }

// Sends the request and waits for a reply that meets rule, then reads its data. Returns the length
// the device announced, or -1 if the send, the acceptance or the data read fails.
long ZslbParser::GetExchange(Link &link, const char *function, int cseq, const std::vector<Segment> &segments,
                             void *dest, size_t size, AcceptRule rule) {
    if (!link.Send(function, cseq, segments) || !link.Accept(rule)) return -1;
    // Into a copy first: the caller's record keeps what it held unless the
    // whole reply arrived.
    std::vector<uint8_t> copy(static_cast<uint8_t *>(dest), static_cast<uint8_t *>(dest) + size);
    // Callers test the announced length only for a negative value, or log it; it is not compared
    // with size here.
    long announced = link.Data(copy.data(), copy.size());
    if (announced < 0) return -1;
    std::memcpy(dest, copy.data(), size);
    return announced;
}

bool ZslbParser::SetExchange(Link &link, const char *function, int cseq, const std::vector<Segment> &segments,
                             const char *marker, AcceptRule rule) {
    // Succeeds only if sending, acceptance and finding the marker all succeed, checked in that
    // order and stopping at the first failure.
    return link.Send(function, cseq, segments) && link.Accept(rule) && link.Marker(marker);
}

// ---------------------------------------------------------------- users and rights

int ZslbParser::GetUserInfo(_UserManage_ *out) {
    // A null destination returns 0 before any lock is taken or connection opened.
    if (!out) return 0;
    ConfigGuard config(m_configLock);
    // The link stops when m_configAbort is raised as well as when the Cancel it is given asks it
    // to.
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    return GetExchange(link, "HI_SRDK_SYS_USERMNG_GetUserList", 80, {}, out, sizeof *out) >= 0 ? 1 : 0;
}

int ZslbParser::SetUserInfo(_UserManage_ users) {
    ConfigGuard config(m_configLock);
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    // Accepts the shorter marker "Segment" here, where the other user requests look for
    // "Segment-Num:".
    bool ok = SetExchange(link, "HI_SRDK_SYS_USERMNG_ModifyUserInfo", 84, {Seg(users)}, "Segment");
    mctp::LogReply("setuserinfo", link);
    return ok ? 1 : 0;
}

int ZslbParser::AddUserInfo(_AddUser_ user) {
    ConfigGuard config(m_configLock);
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    return SetExchange(link, "HI_SRDK_SYS_USERMNG_AddUser", 85, {Seg(user)}, "Segment-Num:") ? 1 : 0;
}

int ZslbParser::DelUserInfo(_DelUser_ user) {
    ConfigGuard config(m_configLock);
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    std::printf("DUser len = %d\n", int(sizeof user));
    bool ok = SetExchange(link, "HI_SRDK_SYS_USERMNG_DelUser", 85, {Seg(user)}, "Segment-Num:");
    mctp::LogReply("deluser", link);
    return ok ? 1 : 0;
}

int ZslbParser::GetUserPrewPri(_USERPREWPRI_ *out) {
    if (!out) return 0;
    // The lock is held across GetUserInfo, which takes it again on the same thread. That call
    // opens and closes its own connection before the second link below is opened.
    ConfigGuard config(m_configLock);
    // The rights are asked for by user name: without the list there is no
    // one to ask for.
    _UserManage_ users{};
    if (GetUserInfo(&users) != 1) {
        std::printf("user prew pri: no user list\n");
        return 0;
    }
    _USERPREWPRI_ ask{};
    static_assert(sizeof ask.names == sizeof users.names, "eight names of nine bytes");
    std::memcpy(ask.names, users.names, sizeof ask.names);
    std::printf("user %s\n", SettingText(users.names[0]).c_str());
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    // The rights are requested with the copied name list as the request's argument.
    long got = GetExchange(link, "HI_SRDK_SYS_GetUserPrewPri", 46, {Seg(ask)}, out, sizeof *out);
    std::printf("ret %ld\n", got);
    return got >= 0 ? 1 : 0;
}

int ZslbParser::SetUserPrewPri(_USERPREWPRI_ rights) {
    ConfigGuard config(m_configLock);
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    bool ok = SetExchange(link, "HI_SRDK_SYS_SetUserPrewPri", 84, {Seg(rights)}, "Segment-Num:");
    mctp::LogReply("set user prew pri", link);
    return ok ? 1 : 0;
}

int ZslbParser::QueryUserList(const Cancel &cancel) {
    // Part of a live start: Stop gives it up as it gives up the start, also
    // while another configuration operation holds the lock.
    std::unique_lock<std::recursive_timed_mutex> config(m_configLock, std::defer_lock);
    // Waits in slices of kCancelSliceMs, so a cancel or m_configAbort is noticed within one slice
    // rather than only after the current holder finishes. Gives up with 0 without ever taking the
    // lock.
    while (!config.try_lock_for(std::chrono::milliseconds(kCancelSliceMs)))
        if (cancel.Requested() || m_configAbort.load()) return 0;
    Link link(cancel.Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    _UserManage_ users{};
    long got = GetExchange(link, "HI_SRDK_SYS_USERMNG_GetUserList", 80, {}, &users, sizeof users);
    std::printf("USERinfo list len %ld\n", got);
    if (got < 0) return 0;
    // Only records whether a login password is enabled; the rest of the list is discarded.
    m_loginPassword = users.loginPassword != 0;
    std::printf("current have login password enable:%d\n", int(users.loginPassword));
    return 1;
}

// ---------------------------------------------------------------- system and disk

int ZslbParser::GetSystemInfo(_SystemInfo_ *out) {
    if (!out) return 0;
    ConfigGuard config(m_configLock);
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    long got = GetExchange(link, "HI_SRDK_DEV_GetDeviceInfo", 30, {}, out, sizeof *out);
    std::printf("device info: %ld bytes\n", got);
    return got >= 0 ? 1 : 0;
}

int ZslbParser::GetDeviceType() {
    ConfigGuard config(m_configLock);
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    _SystemInfo_ info{};
    if (GetExchange(link, "HI_SRDK_DEV_GetDeviceInfo", 30, {}, &info, sizeof info) < 0) return 0;
    // Only the leading number counts: "  42abc" gives 42, and text with no digit gives 0.
    const long type = LeadingNumber(info.deviceType, sizeof info.deviceType);
    std::printf("Device Type:%x\n", unsigned(type));
    // A failed read also returns 0, so a device type of 0 and a failure look the same to the
    // caller.
    return int(type);
}

int ZslbParser::GetTVMode() {
    ConfigGuard config(m_configLock);
    Link link(Cancel().Also(m_configAbort));
    // Failures here return -1, not 0.
    if (!OpenSetup(link)) return -1;
    _SYSTEM_ system{};
    if (GetExchange(link, "HI_SRDK_SYS_GetSystemAttr", 58, {}, &system, sizeof system) < 0) return -1;
    std::printf("TVMODE %ld\n", long(system.u32VideoSystem));
    return int(system.u32VideoSystem);
}

int ZslbParser::GetHDDInfo(hiCFG_HDD_INFO_S *out) {
    if (!out) return 0;
    ConfigGuard config(m_configLock);
    Link link(Cancel().Also(m_configAbort));
    // A null destination or a failed exchange returns 0, but a failed connection returns -1.
    if (!OpenSetup(link)) return -1;
    long got = GetExchange(link, "HI_SRDK_DEV_GetHddInfo", 84, {}, out, sizeof *out);
    std::printf("len = %ld,%d/%d\n", got, int(sizeof *out), int(sizeof *out));
    return got >= 0 ? 1 : 0;
}
