#pragma once
// Device-settings records exchanged through the parser interface.
//
// Wire records travel byte for byte as the data of a configuration segment:
// a reply is copied into them and they are sent back as they are. Their
// layout is the device's, so every one is packed, little-endian, and checked
// here field by field. Fields the client never interprets are kept as opaque
// bytes (named after their offset) and passed through unchanged.
//
// Converted records (_NetworkSetting, _ChannelInfoSetting and their parts)
// are filled and read field by field; only their field order and widths
// matter, and several of them embed wire records.
//
// Texts in char arrays are zero-terminated when the device wrote them so, but
// a device may fill a field to its last byte: read them with SettingText,
// write them with SetSettingText.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The records are copied to and from the wire without conversion.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "device-settings records need a little-endian host");

// ---------------------------------------------------------------- texts

// The text of a fixed-width field: up to its first zero byte, never past its end.
template <size_t N>
std::string SettingText(const char (&field)[N]) {
    size_t length = 0;
    while (length < N && field[length] != '\0') ++length;
    return std::string(field, length);
}

// Writes `text` into a fixed-width field: at most N - 1 bytes, the rest zero.
template <size_t N>
void SetSettingText(char (&field)[N], const std::string &text) {
    const size_t length = text.size() < N - 1 ? text.size() : N - 1;
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), length);
}

// ---------------------------------------------------------------- wire records

#pragma pack(push, 1)
struct _PPPOESetting {
    uint32_t mode;   // address mode: 1 PPPoE, 0 DHCP, 2 static
    uint32_t value4;
    char text8[64];
    char text72[32];
    char text104[64];
    uint8_t reserved[32];
};
struct _DDNSSetting {
    uint32_t value0;
    uint32_t value4;
    char text8[64];
    char name[128];   // DDNS name
    uint32_t value200;
    uint8_t bytes204[4];
    char user[32];        // DDNS user name
    char password[64];    // DDNS password: never log it
    uint8_t reserved[32];
};
struct _IPINFO {
    uint32_t value0;
    uint8_t bytes4[4];
    char text8[128];
    uint8_t bytes136[64];
};
struct _Email_ADDR {
    char text0[32];
    char text32[128];
    uint8_t reserved[32];
};
struct _EmailSetting {
    uint32_t value0;
    uint32_t value4;
    _IPINFO server;   // mail server
    uint16_t value208;
    uint16_t value210;
    uint8_t bytes212[4];
    char text216[32];
    char text248[64];
    char text312[128];
    _Email_ADDR list1[4];
    _Email_ADDR list2[4];
    _Email_ADDR list3[4];
    _Email_ADDR single;
    char text2936[400];
    uint32_t value3336;
    uint32_t value3340;
    uint8_t reserved[32];
};
struct _BWIpAddr_ {
    uint8_t enable;
    uint8_t box;          // list-box number
    uint8_t address[4];   // the listed IPv4 address, first octet first
    uint8_t bytes6[2];
    uint8_t reserved[32];
};
struct _BWIpParameter_ {
    _BWIpAddr_ block[6];
    _BWIpAddr_ allow[6];
    uint8_t mode;
    uint8_t blockCount;   // block-list entries in use
    uint8_t allowCount;   // allow-list entries in use
    uint8_t bytes483[5];
    uint8_t reserved[32];
};
struct _netsmssetting_ {
    uint8_t value0;
    uint8_t value1;
    uint8_t bytes2[6];
    char text8[24];
    char text32[24];
    char texts56[3][24];
    uint8_t reserved[32];
};
struct _FtpSetting_ {
    uint8_t value0;
    uint8_t pad1[3];
    uint32_t value4;
    char text8[30];
    uint8_t bytes38[5];
    char text43[24];
    char text67[24];
    uint8_t reserved[32];
    uint8_t pad123;
};
struct _DAYLIGHT_ {
    uint8_t values[9];
    uint8_t bytes9[7];
    uint8_t reserved[32];
};
struct _SYSTEM_ {
    uint32_t value0;
    uint32_t u32VideoSystem;   // the device's video system (TV mode)
    uint32_t values8[4];
    uint8_t reserved[32];
};

// Record attributes and schedule of one channel.
struct hiCFG_RECORDCHNATTR_S {
    int32_t value0;
    uint32_t values4[4];
    uint8_t bytes20[4];
    uint8_t reserved[32];
};
struct hiCFG_RECORDCHNSCHEDULE_S {
    int32_t value0;
    uint32_t value4;
    uint8_t grid[7][24];   // the schedule grid: seven rows of 24 bytes
    uint8_t reserved[32];
};
// Only the first channel-count entries of each array travel.
struct _RecordSet_ {
    hiCFG_RECORDCHNATTR_S attr[16];
    hiCFG_RECORDCHNSCHEDULE_S schedule[16];
};

struct hiCFG_ALARM_IN_ATTR_S {
    uint8_t channelFlags[16];     // 1 where the channel's alarm output is off
    uint8_t inputFlags[16];       // all 1 or all 0 from the alarm-inputs switch
    uint8_t motionSwitches[16];   // per-channel motion detection
    uint8_t buzzer;
    uint8_t value49;              // written from alarm position 3
    uint8_t value50;
    uint8_t bytes51[5];
    uint8_t reserved[32];
};
struct hiCFG_ALARM_OUT_ATTR_S {
    uint32_t values0[5];
    uint32_t buzzer;              // alarm position 4
    uint32_t value24;             // alarm position 3
    uint8_t bytes28[4];
    uint8_t inputFlags[16];       // copy of the alarm-input per-input flags
    uint8_t outputSwitches[16];   // per-channel alarm-output switches
    uint8_t rows64[6][16];
    uint32_t table160[3][4];
    uint8_t reserved[32];
};
// Motion detection of one channel.
struct hiCFG_MD_ATTR_S {
    int32_t value0;
    uint32_t motion;      // motion value (alarm position 2)
    uint32_t values8[2];
    uint32_t motion16;    // the motion value again
    uint32_t values20[6];
    uint8_t bytes44[4];
    uint8_t area[32];     // detection-area mask: all 0xFF when on, all 0 when off
    uint8_t bytes80[32];
};
struct _WQ_ZSLB_MOTION {
    hiCFG_MD_ATTR_S channel[16];
};

// The device's user list.
struct _UserManage_ {
    char names[8][9];
    char texts72[8][7];
    int32_t values128[8];
    int32_t values160[8];
    uint8_t bytes192[13];
    uint8_t loginPassword;   // non-zero when the device asks clients to log in
    uint8_t bytes206[2];
    uint8_t reserved[32];
};
struct _AddUser_ {
    char value0;
    char name[9];
    char text10[7];
    uint8_t bytes17[7];
    int32_t value24;
    int32_t value28;
    uint8_t reserved[32];
};
struct _DelUser_ {
    _UserManage_ users;
    int32_t value240;
    uint8_t bytes244[4];
};
// Preview rights.
struct _USERPREWPRI_ {
    char names[8][9];
    uint8_t value72;
    uint8_t bytes73[7];
    uint8_t rows[8][16];   // one row per user
    uint8_t reserved[32];
};
// Device information.
struct _SystemInfo_ {
    char interfaceName[64];   // kept as the interface name of _NetworkSetting
    char text64[32];
    char deviceType[64];      // device type as decimal text
    uint32_t values160[2];
    char texts168[11][24];
    uint64_t value432;
    uint8_t reserved[32];
};
// Disk information: eight slots.
struct hiCFG_HDD_INFO_S {
    uint32_t value0;
    uint8_t bytes4[4];
    char names[8][64];
    uint32_t values520[8];
    uint64_t values552[8];
    uint64_t values616[8];
    uint8_t reserved[32];
};
#pragma pack(pop)

#define WQ_WIRE(record, size) static_assert(sizeof(record) == (size), #record " wire size")
#define WQ_AT(record, field, offset) \
    static_assert(offsetof(record, field) == (offset), #record "." #field " wire offset")

WQ_WIRE(_PPPOESetting, 200);
WQ_AT(_PPPOESetting, mode, 0);
WQ_AT(_PPPOESetting, value4, 4);
WQ_AT(_PPPOESetting, text8, 8);
WQ_AT(_PPPOESetting, text72, 72);
WQ_AT(_PPPOESetting, text104, 104);
WQ_AT(_PPPOESetting, reserved, 168);

WQ_WIRE(_DDNSSetting, 336);
WQ_AT(_DDNSSetting, value4, 4);
WQ_AT(_DDNSSetting, text8, 8);
WQ_AT(_DDNSSetting, name, 72);
WQ_AT(_DDNSSetting, value200, 200);
WQ_AT(_DDNSSetting, bytes204, 204);
WQ_AT(_DDNSSetting, user, 208);
WQ_AT(_DDNSSetting, password, 240);
WQ_AT(_DDNSSetting, reserved, 304);

WQ_WIRE(_IPINFO, 200);
WQ_AT(_IPINFO, bytes4, 4);
WQ_AT(_IPINFO, text8, 8);
WQ_AT(_IPINFO, bytes136, 136);

WQ_WIRE(_Email_ADDR, 192);
WQ_AT(_Email_ADDR, text32, 32);
WQ_AT(_Email_ADDR, reserved, 160);

WQ_WIRE(_EmailSetting, 3376);
WQ_AT(_EmailSetting, server, 8);
WQ_AT(_EmailSetting, value208, 208);
WQ_AT(_EmailSetting, value210, 210);
WQ_AT(_EmailSetting, bytes212, 212);
WQ_AT(_EmailSetting, text216, 216);
WQ_AT(_EmailSetting, text248, 248);
WQ_AT(_EmailSetting, text312, 312);
WQ_AT(_EmailSetting, list1, 440);
WQ_AT(_EmailSetting, list2, 1208);
WQ_AT(_EmailSetting, list3, 1976);
WQ_AT(_EmailSetting, single, 2744);
WQ_AT(_EmailSetting, text2936, 2936);
WQ_AT(_EmailSetting, value3336, 3336);
WQ_AT(_EmailSetting, value3340, 3340);
WQ_AT(_EmailSetting, reserved, 3344);

WQ_WIRE(_BWIpAddr_, 40);
WQ_AT(_BWIpAddr_, box, 1);
WQ_AT(_BWIpAddr_, address, 2);
WQ_AT(_BWIpAddr_, bytes6, 6);
WQ_AT(_BWIpAddr_, reserved, 8);

WQ_WIRE(_BWIpParameter_, 520);
WQ_AT(_BWIpParameter_, allow, 240);
WQ_AT(_BWIpParameter_, mode, 480);
WQ_AT(_BWIpParameter_, blockCount, 481);
WQ_AT(_BWIpParameter_, allowCount, 482);
WQ_AT(_BWIpParameter_, bytes483, 483);
WQ_AT(_BWIpParameter_, reserved, 488);

WQ_WIRE(_netsmssetting_, 160);
WQ_AT(_netsmssetting_, value1, 1);
WQ_AT(_netsmssetting_, bytes2, 2);
WQ_AT(_netsmssetting_, text8, 8);
WQ_AT(_netsmssetting_, text32, 32);
WQ_AT(_netsmssetting_, texts56, 56);
WQ_AT(_netsmssetting_, reserved, 128);

WQ_WIRE(_FtpSetting_, 124);
WQ_AT(_FtpSetting_, pad1, 1);
WQ_AT(_FtpSetting_, value4, 4);
WQ_AT(_FtpSetting_, text8, 8);
WQ_AT(_FtpSetting_, bytes38, 38);
WQ_AT(_FtpSetting_, text43, 43);
WQ_AT(_FtpSetting_, text67, 67);
WQ_AT(_FtpSetting_, reserved, 91);
WQ_AT(_FtpSetting_, pad123, 123);

WQ_WIRE(_DAYLIGHT_, 48);
WQ_AT(_DAYLIGHT_, bytes9, 9);
WQ_AT(_DAYLIGHT_, reserved, 16);

WQ_WIRE(_SYSTEM_, 56);
WQ_AT(_SYSTEM_, u32VideoSystem, 4);
WQ_AT(_SYSTEM_, values8, 8);
WQ_AT(_SYSTEM_, reserved, 24);

WQ_WIRE(hiCFG_RECORDCHNATTR_S, 56);
WQ_AT(hiCFG_RECORDCHNATTR_S, values4, 4);
WQ_AT(hiCFG_RECORDCHNATTR_S, bytes20, 20);
WQ_AT(hiCFG_RECORDCHNATTR_S, reserved, 24);

WQ_WIRE(hiCFG_RECORDCHNSCHEDULE_S, 208);
WQ_AT(hiCFG_RECORDCHNSCHEDULE_S, value4, 4);
WQ_AT(hiCFG_RECORDCHNSCHEDULE_S, grid, 8);
WQ_AT(hiCFG_RECORDCHNSCHEDULE_S, reserved, 176);

WQ_WIRE(_RecordSet_, 4224);
WQ_AT(_RecordSet_, schedule, 896);

WQ_WIRE(hiCFG_ALARM_IN_ATTR_S, 88);
WQ_AT(hiCFG_ALARM_IN_ATTR_S, inputFlags, 16);
WQ_AT(hiCFG_ALARM_IN_ATTR_S, motionSwitches, 32);
WQ_AT(hiCFG_ALARM_IN_ATTR_S, buzzer, 48);
WQ_AT(hiCFG_ALARM_IN_ATTR_S, value49, 49);
WQ_AT(hiCFG_ALARM_IN_ATTR_S, value50, 50);
WQ_AT(hiCFG_ALARM_IN_ATTR_S, bytes51, 51);
WQ_AT(hiCFG_ALARM_IN_ATTR_S, reserved, 56);

WQ_WIRE(hiCFG_ALARM_OUT_ATTR_S, 240);
WQ_AT(hiCFG_ALARM_OUT_ATTR_S, buzzer, 20);
WQ_AT(hiCFG_ALARM_OUT_ATTR_S, value24, 24);
WQ_AT(hiCFG_ALARM_OUT_ATTR_S, bytes28, 28);
WQ_AT(hiCFG_ALARM_OUT_ATTR_S, inputFlags, 32);
WQ_AT(hiCFG_ALARM_OUT_ATTR_S, outputSwitches, 48);
WQ_AT(hiCFG_ALARM_OUT_ATTR_S, rows64, 64);
WQ_AT(hiCFG_ALARM_OUT_ATTR_S, table160, 160);
WQ_AT(hiCFG_ALARM_OUT_ATTR_S, reserved, 208);

WQ_WIRE(hiCFG_MD_ATTR_S, 112);
WQ_AT(hiCFG_MD_ATTR_S, motion, 4);
WQ_AT(hiCFG_MD_ATTR_S, values8, 8);
WQ_AT(hiCFG_MD_ATTR_S, motion16, 16);
WQ_AT(hiCFG_MD_ATTR_S, values20, 20);
WQ_AT(hiCFG_MD_ATTR_S, bytes44, 44);
WQ_AT(hiCFG_MD_ATTR_S, area, 48);
WQ_AT(hiCFG_MD_ATTR_S, bytes80, 80);

WQ_WIRE(_WQ_ZSLB_MOTION, 1792);

WQ_WIRE(_UserManage_, 240);
WQ_AT(_UserManage_, texts72, 72);
WQ_AT(_UserManage_, values128, 128);
WQ_AT(_UserManage_, values160, 160);
WQ_AT(_UserManage_, bytes192, 192);
WQ_AT(_UserManage_, loginPassword, 205);
WQ_AT(_UserManage_, bytes206, 206);
WQ_AT(_UserManage_, reserved, 208);

WQ_WIRE(_AddUser_, 64);
WQ_AT(_AddUser_, name, 1);
WQ_AT(_AddUser_, text10, 10);
WQ_AT(_AddUser_, bytes17, 17);
WQ_AT(_AddUser_, value24, 24);
WQ_AT(_AddUser_, value28, 28);
WQ_AT(_AddUser_, reserved, 32);

WQ_WIRE(_DelUser_, 248);
WQ_AT(_DelUser_, value240, 240);
WQ_AT(_DelUser_, bytes244, 244);

WQ_WIRE(_USERPREWPRI_, 240);
WQ_AT(_USERPREWPRI_, value72, 72);
WQ_AT(_USERPREWPRI_, bytes73, 73);
WQ_AT(_USERPREWPRI_, rows, 80);
WQ_AT(_USERPREWPRI_, reserved, 208);

WQ_WIRE(_SystemInfo_, 472);
WQ_AT(_SystemInfo_, text64, 64);
WQ_AT(_SystemInfo_, deviceType, 96);
WQ_AT(_SystemInfo_, values160, 160);
WQ_AT(_SystemInfo_, texts168, 168);
WQ_AT(_SystemInfo_, value432, 432);
WQ_AT(_SystemInfo_, reserved, 440);

WQ_WIRE(hiCFG_HDD_INFO_S, 712);
WQ_AT(hiCFG_HDD_INFO_S, bytes4, 4);
WQ_AT(hiCFG_HDD_INFO_S, names, 8);
WQ_AT(hiCFG_HDD_INFO_S, values520, 520);
WQ_AT(hiCFG_HDD_INFO_S, values552, 552);
WQ_AT(hiCFG_HDD_INFO_S, values616, 616);
WQ_AT(hiCFG_HDD_INFO_S, reserved, 680);

// ---------------------------------------------------------------- converted records

struct _BasicNetSetting {
    uint32_t dhcp;          // the device's DHCP client switch
    uint8_t address[4];     // IPv4, first octet first
    uint8_t mask[4];
    uint8_t dns[8];         // primary then secondary server
    uint8_t gateway[4];
    uint16_t webPort;
    uint16_t mctpPort;
    _PPPOESetting pppoe;
    _DDNSSetting ddns;
};
struct _MobileNetSetting {
    uint32_t port;
    uint32_t streamClass;   // 0..3 for 32, 64, 96, 128
};
struct _AdvancedSetting_ {
    _DAYLIGHT_ daylight;
    _SYSTEM_ system;
};
struct _NetworkSetting {
    char interfaceName[64];   // the first 64 bytes of the device information
    _BasicNetSetting basic;
    _MobileNetSetting mobile;
    _EmailSetting email;
    _BWIpParameter_ ipFilter;
    _netsmssetting_ sms;
    _FtpSetting_ ftp;
    _AdvancedSetting_ advanced;
};

struct _VideoSetting {
    int32_t rate;        // main: bit-rate class 3, 4 or 6; sub: the device's bit rate
    int32_t kind;        // main: level code 3, 4 or 5; sub: the device's kind word
    int32_t frameRate;
    uint8_t videoSystem;
    uint8_t flagsA[6];
    uint8_t flagsB[7];
    uint8_t spare[2];
};
struct _DvrAlarmSetting {
    uint8_t unused[6];
    // By position: alarm inputs on, motion detection on, motion value, the
    // value of alarm-input byte 49, buzzer, alarm-output switch.
    uint8_t alarm[6];
};
struct _PTZInfoSetting {
    // Word 0: the PTZ entry's word at 4 plus 1 (0: leave the entry alone);
    // words 1 to 5: the entry's bytes 12, 8, 9, 10 and 11.
    int32_t words[6];
};
struct _ChannelInfoSetting {
    int32_t channel;   // 0-based; 255 means every channel when setting
    char name[128];
    _VideoSetting mainStream;
    _VideoSetting subStream;
    _DvrAlarmSetting alarm;
    _PTZInfoSetting ptz;
    uint8_t spare[4];
};

// No padding inside: a byte copy of one carries every field and nothing else.
static_assert(sizeof(_BasicNetSetting) == 564 && sizeof(_NetworkSetting) == 4920, "converted record padding");
static_assert(sizeof(_VideoSetting) == 28 && sizeof(_ChannelInfoSetting) == 228, "converted record padding");

// ---------------------------------------------------------------- device blocks
// Blocks the configuration service sends that have no record of their own:
// the client reads them, changes the named bytes and sends them back, every
// other byte passed through. Each holds its bytes; the accessors read and
// write the named fields little-endian.

namespace wqblock {
template <typename T>
T Load(const uint8_t *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}
template <typename T>
void Store(uint8_t *p, T value) {
    std::memcpy(p, &value, sizeof value);
}
}  // namespace wqblock

// One channel's video encoder entry.
struct VideoEncoderBlock {
    static constexpr size_t kSize = 72;
    static constexpr size_t kFrameRate = 12, kSubStreamKind = 16, kBitRate = 20, kLevel = 24;
    uint8_t bytes[kSize];
    int32_t frameRate() const { return wqblock::Load<int32_t>(bytes + kFrameRate); }
    void setFrameRate(int32_t v) { wqblock::Store(bytes + kFrameRate, v); }
    int32_t subStreamKind() const { return wqblock::Load<int32_t>(bytes + kSubStreamKind); }
    void setSubStreamKind(int32_t v) { wqblock::Store(bytes + kSubStreamKind, v); }
    int32_t bitRate() const { return wqblock::Load<int32_t>(bytes + kBitRate); }
    void setBitRate(int32_t v) { wqblock::Store(bytes + kBitRate, v); }
    int32_t level() const { return wqblock::Load<int32_t>(bytes + kLevel); }   // 1, 2 or 3
    void setLevel(int32_t v) { wqblock::Store(bytes + kLevel, v); }
};

// One channel's PTZ entry.
struct PtzBlock {
    static constexpr size_t kSize = 48;
    static constexpr size_t kValue = 4, kBytes = 8;   // bytes 8 to 12
    uint8_t bytes[kSize];
    int32_t value() const { return wqblock::Load<int32_t>(bytes + kValue); }
    void setValue(int32_t v) { wqblock::Store(bytes + kValue, v); }
    // Byte 8 + i, i from 0 to 4.
    uint8_t byteAt(size_t i) const { return i < 5 ? bytes[kBytes + i] : 0; }
    void setByteAt(size_t i, uint8_t v) {
        if (i < 5) bytes[kBytes + i] = v;
    }
};

struct DhcpBlock {
    static constexpr size_t kSize = 104;
    static constexpr size_t kNetDevName = 0, kNetDevNameSize = 64, kDhcp = 64, kAutoAllocDns = 68;
    uint8_t bytes[kSize];
    // The interface name, read with bounds.
    std::string netDevName() const {
        size_t n = 0;
        while (n < kNetDevNameSize && bytes[kNetDevName + n] != 0) ++n;
        return std::string(reinterpret_cast<const char *>(bytes + kNetDevName), n);
    }
    uint32_t dhcp() const { return wqblock::Load<uint32_t>(bytes + kDhcp); }
    void setDhcp(uint32_t v) { wqblock::Store(bytes + kDhcp, v); }
    uint32_t autoAllocDns() const { return wqblock::Load<uint32_t>(bytes + kAutoAllocDns); }
    void setAutoAllocDns(uint32_t v) { wqblock::Store(bytes + kAutoAllocDns, v); }
};

struct InterfaceBlock {
    static constexpr size_t kSize = 112;
    static constexpr size_t kAddress = 64, kMask = 68;   // 4 bytes each, first octet first
    uint8_t bytes[kSize];
    const uint8_t *address() const { return bytes + kAddress; }
    uint8_t *address() { return bytes + kAddress; }
    const uint8_t *mask() const { return bytes + kMask; }
    uint8_t *mask() { return bytes + kMask; }
};

struct GatewayBlock {
    static constexpr size_t kSize = 72;
    static constexpr size_t kGateway = 64;
    uint8_t bytes[kSize];
    const uint8_t *gateway() const { return bytes + kGateway; }
    uint8_t *gateway() { return bytes + kGateway; }
};

struct MobileBlock {
    static constexpr size_t kSize = 48;
    static constexpr size_t kStream = 4;   // 32, 64, 96 or 128
    uint8_t bytes[kSize];
    int32_t stream() const { return wqblock::Load<int32_t>(bytes + kStream); }
    void setStream(int32_t v) { wqblock::Store(bytes + kStream, v); }
};

struct MobileServiceBlock {
    static constexpr size_t kSize = 40;
    static constexpr size_t kPort = 0, kMaxUser = 2;
    uint8_t bytes[kSize];
    uint16_t port() const { return wqblock::Load<uint16_t>(bytes + kPort); }
    void setPort(uint16_t v) { wqblock::Store(bytes + kPort, v); }
    uint16_t maxUser() const { return wqblock::Load<uint16_t>(bytes + kMaxUser); }
    void setMaxUser(uint16_t v) { wqblock::Store(bytes + kMaxUser, v); }
};

// Primary then secondary DNS address, 4 bytes each.
struct DnsListBlock {
    static constexpr size_t kSize = 8;
    uint8_t bytes[kSize];
};

struct PortBlock {
    static constexpr size_t kSize = 2;
    uint8_t bytes[kSize];
    uint16_t port() const { return wqblock::Load<uint16_t>(bytes); }
    void setPort(uint16_t v) { wqblock::Store(bytes, v); }
};

WQ_WIRE(VideoEncoderBlock, VideoEncoderBlock::kSize);
WQ_WIRE(PtzBlock, PtzBlock::kSize);
WQ_WIRE(DhcpBlock, DhcpBlock::kSize);
WQ_WIRE(InterfaceBlock, InterfaceBlock::kSize);
WQ_WIRE(GatewayBlock, GatewayBlock::kSize);
WQ_WIRE(MobileBlock, MobileBlock::kSize);
WQ_WIRE(MobileServiceBlock, MobileServiceBlock::kSize);
WQ_WIRE(DnsListBlock, DnsListBlock::kSize);
WQ_WIRE(PortBlock, PortBlock::kSize);

#undef WQ_WIRE
#undef WQ_AT
