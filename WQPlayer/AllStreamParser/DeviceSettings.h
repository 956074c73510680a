#pragma once
// Device-settings records exchanged through the parser interface. Wire records
// travel byte for byte as the device sends them, so their sizes are fixed; the
// fields the client never interprets are kept as opaque bytes and passed through.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct _PPPOESetting {
    uint32_t mode;           // 1 PPPoE, 0 DHCP, 2 static
    uint32_t value1;
    char text1[64];
    char text2[32];
    char text3[64];
    uint8_t reserved[32];
};
struct _DDNSSetting {
    uint32_t value1;
    uint32_t value2;
    char text1[64];
    char name[128];
    uint32_t value3;
    uint8_t bytes4[4];
    char user[32];
    char password[64];
    uint8_t reserved[32];
};
struct _IPINFO {
    uint32_t value1;
    uint8_t bytes[4];
    char text[128];
    uint8_t tail[64];
};
struct _Email_ADDR {
    char name[32];
    char address[128];
    uint8_t reserved[32];
};
struct _EmailSetting {
    uint32_t value1;
    uint32_t value2;
    _IPINFO server;
    uint16_t value3;
    uint16_t value4;
    uint8_t bytes5[4];
    char text1[32];
    char text2[64];
    char text3[128];
    _Email_ADDR list1[4];
    _Email_ADDR list2[4];
    _Email_ADDR list3[4];
    _Email_ADDR single;
    char text4[400];
    uint32_t value6;
    uint32_t value7;
    uint8_t reserved[32];
};
struct _BWIpAddr_ {
    uint8_t enable;
    uint8_t box;
    uint8_t address[4];
    uint8_t spare[2];
    uint8_t reserved[32];
};
struct _BWIpParameter_ {
    _BWIpAddr_ block[6];
    _BWIpAddr_ allow[6];
    uint8_t mode;
    uint8_t blockCount;
    uint8_t allowCount;
    uint8_t spare[5];
    uint8_t reserved[32];
};
struct _netsmssetting_ { uint8_t bytes[128]; uint8_t reserved[32]; };
struct _FtpSetting_ { uint8_t bytes[91]; uint8_t reserved[32]; uint8_t pad; };
struct _DAYLIGHT_ { uint8_t bytes[16]; uint8_t reserved[32]; };
struct _SYSTEM_ {
    uint32_t word0;
    uint32_t u32VideoSystem;
    uint32_t words[4];
    uint8_t reserved[32];
};
#pragma pack(pop)

static_assert(sizeof(_PPPOESetting) == 200, "wire size");
static_assert(sizeof(_DDNSSetting) == 336, "wire size");
static_assert(offsetof(_DDNSSetting, user) == 208, "wire layout");
static_assert(sizeof(_IPINFO) == 200, "wire size");
static_assert(sizeof(_Email_ADDR) == 192, "wire size");
static_assert(sizeof(_EmailSetting) == 3376, "wire size");
static_assert(offsetof(_EmailSetting, list1) == 440, "wire layout");
static_assert(offsetof(_EmailSetting, text4) == 2936, "wire layout");
static_assert(sizeof(_BWIpAddr_) == 40, "wire size");
static_assert(sizeof(_BWIpParameter_) == 520, "wire size");
static_assert(sizeof(_netsmssetting_) == 160, "wire size");
static_assert(sizeof(_FtpSetting_) == 124, "wire size");
static_assert(sizeof(_DAYLIGHT_) == 48, "wire size");
static_assert(sizeof(_SYSTEM_) == 56, "wire size");

struct _BasicNetSetting {
    uint32_t dhcp;
    uint8_t address[4];
    uint8_t mask[4];
    uint8_t dns[8];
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
    char interfaceName[64];
    _BasicNetSetting basic;
    _MobileNetSetting mobile;
    _EmailSetting email;
    _BWIpParameter_ ipFilter;
    _netsmssetting_ sms;
    _FtpSetting_ ftp;
    _AdvancedSetting_ advanced;
};

struct _VideoSetting {
    int32_t rate;
    int32_t kind;
    int32_t frameRate;
    uint8_t videoSystem;
    uint8_t flagsA[6];
    uint8_t flagsB[7];
    uint8_t spare[2];
};
struct _DvrAlarmSetting {
    uint8_t unused[6];
    uint8_t alarm[6];
};
struct _PTZInfoSetting {
    int32_t words[6];
};
struct _ChannelInfoSetting {
    int32_t channel;        // 0-based; 255 means every channel when setting
    char name[128];
    _VideoSetting mainStream;
    _VideoSetting subStream;
    _DvrAlarmSetting alarm;
    _PTZInfoSetting ptz;
    uint8_t spare[4];
};

#pragma pack(push, 1)
struct hiCFG_RECORDCHNATTR_S { uint8_t bytes[24]; uint8_t reserved[32]; };
struct hiCFG_RECORDCHNSCHEDULE_S { uint8_t bytes[176]; uint8_t reserved[32]; };
struct _RecordSet_ {
    hiCFG_RECORDCHNATTR_S attr[16];
    hiCFG_RECORDCHNSCHEDULE_S schedule[16];
};
struct hiCFG_ALARM_IN_ATTR_S {
    uint8_t channelFlags[16];
    uint8_t inputFlags[16];
    uint8_t motionSwitches[16];
    uint8_t buzzer;
    uint8_t value49;
    uint8_t value50;
    uint8_t spare[5];
    uint8_t reserved[32];
};
struct hiCFG_ALARM_OUT_ATTR_S {
    uint32_t words[5];
    uint32_t buzzer;
    uint32_t value;
    uint8_t spare[4];
    uint8_t inputFlags[16];
    uint8_t outputSwitches[16];
    uint8_t rows[96];
    uint32_t table[12];
    uint8_t reserved[32];
};
struct hiCFG_MD_ATTR_S {
    int32_t word0;
    uint32_t motion;
    uint32_t words2[2];
    uint32_t motion2;
    uint32_t words5[6];
    uint8_t spare[4];
    uint8_t area[32];
    uint8_t tail[32];
};
struct _WQ_ZSLB_MOTION { hiCFG_MD_ATTR_S channel[16]; };
struct _UserManage_ {
    char names[8][9];
    char texts[8][7];
    int32_t wordsA[8];
    int32_t wordsB[8];
    uint8_t spare[13];
    uint8_t loginPassword;
    uint8_t spare2[2];
    uint8_t reserved[32];
};
struct _AddUser_ {
    char c;
    char name[9];
    char text[7];
    uint8_t spare[7];
    int32_t word1;
    int32_t word2;
    uint8_t reserved[32];
};
struct _DelUser_ {
    _UserManage_ users;
    int32_t word;
    uint8_t spare[4];
};
struct _USERPREWPRI_ {
    char names[8][9];
    uint8_t flag;
    uint8_t spare[7];
    uint8_t rows[8][16];
    uint8_t reserved[32];
};
struct _SystemInfo_ {
    char interfaceName[64];
    char text1[32];
    char deviceType[64];
    uint32_t words[2];
    char texts[11][24];
    uint64_t value;
    uint8_t reserved[32];
};
struct hiCFG_HDD_INFO_S {
    uint32_t word;
    uint8_t spare[4];
    char names[8][64];
    uint32_t words[8];
    uint64_t sizesA[8];
    uint64_t sizesB[8];
    uint8_t reserved[32];
};
#pragma pack(pop)

static_assert(sizeof(hiCFG_RECORDCHNATTR_S) == 56, "wire size");
static_assert(sizeof(hiCFG_RECORDCHNSCHEDULE_S) == 208, "wire size");
static_assert(sizeof(_RecordSet_) == 4224, "wire size");
static_assert(offsetof(_RecordSet_, schedule) == 896, "wire layout");
static_assert(sizeof(hiCFG_ALARM_IN_ATTR_S) == 88, "wire size");
static_assert(sizeof(hiCFG_ALARM_OUT_ATTR_S) == 240, "wire size");
static_assert(offsetof(hiCFG_ALARM_OUT_ATTR_S, outputSwitches) == 48, "wire layout");
static_assert(sizeof(hiCFG_MD_ATTR_S) == 112, "wire size");
static_assert(offsetof(hiCFG_MD_ATTR_S, area) == 48, "wire layout");
static_assert(sizeof(_WQ_ZSLB_MOTION) == 1792, "wire size");
static_assert(sizeof(_UserManage_) == 240, "wire size");
static_assert(offsetof(_UserManage_, loginPassword) == 205, "wire layout");
static_assert(sizeof(_AddUser_) == 64, "wire size");
static_assert(sizeof(_DelUser_) == 248, "wire size");
static_assert(sizeof(_USERPREWPRI_) == 240, "wire size");
static_assert(sizeof(_SystemInfo_) == 472, "wire size");
static_assert(offsetof(_SystemInfo_, value) == 432, "wire layout");
static_assert(sizeof(hiCFG_HDD_INFO_S) == 712, "wire size");
static_assert(offsetof(hiCFG_HDD_INFO_S, sizesB) == 616, "wire layout");
