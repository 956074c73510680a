// Device-settings records: wire records carry the device's bytes unchanged,
// named fields sit where the device puts them, texts are read with bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DeviceSettings.h"

namespace {

// A block whose neighbouring bytes all differ, and differ from the ones a
// record of another size would hold at the same position.
std::vector<uint8_t> Distinct(size_t size, unsigned seed = 1) {
    // Each byte is (i*13 + i/251 + seed) % 251 + 1, so it lies in 1..251 and is never zero. With
    // seed 1, b[0] = 2 and b[1] = 15. The i/251 term shifts each run of 251 bytes so that long
    // records do not repeat. Because no byte is zero, an unwritten stretch never reads as an empty
    // text.
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 13 + i / 251 + seed) % 251 + 1);
    return b;
}

// Little-endian words written byte by byte, as a device would send them.
void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    // Low byte first. For example, 9000 = 0x2328 is stored as 0x28 then 0x23.
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    // Byte i takes bits 8i..8i+7, so 0xA1B2C3D4 is stored as D4 C3 B2 A1.
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
void PutText(std::vector<uint8_t> &b, size_t at, const std::string &text, size_t width) {
    // The whole width is zeroed before the text is copied without its terminator. "cam.example" in
    // a 128-byte field therefore leaves 117 zero bytes after it.
    std::memset(b.data() + at, 0, width);
    std::memcpy(b.data() + at, text.data(), text.size());
}

template <typename T>
T FromBytes(const std::vector<uint8_t> &b) {
    // A wrong-sized block is marked as a failure, but the test goes on.
    EXPECT_EQ(b.size(), sizeof(T));
    T record;
    // The bytes are copied rather than cast, so the record's alignment and aliasing rules hold for
    // any byte vector.
    std::memcpy(&record, b.data(), sizeof(T));
    return record;
}
template <typename T>
std::vector<uint8_t> ToBytes(const T &record) {
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &record, sizeof(T));
    return b;
}

// Each type in WireTypes gets its own instance of every TYPED_TEST below.
template <typename T>
class WireRecord : public ::testing::Test {};
using WireTypes = ::testing::Types<_PPPOESetting, _DDNSSetting, _IPINFO, _Email_ADDR, _EmailSetting, _BWIpAddr_,
                                   _BWIpParameter_, _netsmssetting_, _FtpSetting_, _DAYLIGHT_, _SYSTEM_,
                                   hiCFG_RECORDCHNATTR_S, hiCFG_RECORDCHNSCHEDULE_S, _RecordSet_,
                                   hiCFG_ALARM_IN_ATTR_S, hiCFG_ALARM_OUT_ATTR_S, hiCFG_MD_ATTR_S, _WQ_ZSLB_MOTION,
                                   _UserManage_, _AddUser_, _DelUser_, _USERPREWPRI_, _SystemInfo_, hiCFG_HDD_INFO_S,
                                   VideoEncoderBlock, PtzBlock, DhcpBlock, InterfaceBlock, GatewayBlock, MobileBlock,
                                   MobileServiceBlock, DnsListBlock, PortBlock>;
// Registers WireTypes, so a record added to the list is covered by the round-trip test without
// further code.
TYPED_TEST_SUITE(WireRecord, WireTypes);

// bytes -> record -> copies by value and assignment -> bytes: every byte,
// padding and reserved ones included, comes back as the device sent it.
TYPED_TEST(WireRecord, DistinctBytesSurviveACopyThroughTheRecord) {
    // All the bytes are nonzero, so a copy that zeroed padding or reserved bytes would not match
    // the wire bytes.
    const std::vector<uint8_t> wire = Distinct(sizeof(TypeParam), 7);
    const TypeParam read = FromBytes<TypeParam>(wire);
    TypeParam copied(read);
    // Value-initialised first, so the assignment itself must supply every byte instead of leaving
    // bytes that already matched.
    TypeParam assigned{};
    assigned = copied;
    EXPECT_EQ(ToBytes(assigned), wire);
}

// Pairs a by-hand device write with a check through the record. Both are erased to byte vectors,
// so records of different types fit one list.
struct FieldCase {
    const char *what;
    size_t size;                                               // record size
    std::function<void(std::vector<uint8_t> &)> write;         // device side, by hand
    std::function<bool(const std::vector<uint8_t> &)> check;   // client side, through the record
};

template <typename T>
FieldCase Case(const char *what, std::function<void(std::vector<uint8_t> &)> write,
               std::function<bool(const T &)> check) {
    // The typed check is wrapped so that it first turns the bytes into T with FromBytes, which
    // also reports a size mismatch.
    return {what, sizeof(T), std::move(write),
            [check](const std::vector<uint8_t> &b) { return check(FromBytes<T>(b)); }};
}

// Each case writes one field at its device offset into fresh Distinct bytes and reads it back
// through the named member. A member at the wrong offset would read neighbouring nonzero bytes
// instead.
TEST(DeviceSettingsRecords, NamedFieldsReadTheBytesAtTheDevicesOffsets) {
    // Sixty-four 'x' with no zero fill a 64-byte field to its end. The reader must stop at the
    // field's width.
    const std::string full64(64, 'x');
    const std::vector<FieldCase> cases = {
        Case<_PPPOESetting>("PPPoE mode at 0", [](auto &b) { Put32(b, 0, 2); },
                            [](const _PPPOESetting &r) { return r.mode == 2; }),
        Case<_DDNSSetting>("DDNS name at 72", [](auto &b) { PutText(b, 72, "cam.example", 128); },
                           [](const _DDNSSetting &r) { return SettingText(r.name) == "cam.example"; }),
        Case<_DDNSSetting>("DDNS user at 208", [](auto &b) { PutText(b, 208, "ddnsuser", 32); },
                           [](const _DDNSSetting &r) { return SettingText(r.user) == "ddnsuser"; }),
        Case<_DDNSSetting>("DDNS password at 240, filling its 64 bytes",
                           [&](auto &b) { std::memcpy(b.data() + 240, full64.data(), 64); },
                           [&](const _DDNSSetting &r) { return SettingText(r.password) == full64; }),
        Case<_BWIpParameter_>("mode, BNUM, WNUM at 480..482", [](auto &b) { b[480] = 1, b[481] = 4, b[482] = 5; },
                              [](const _BWIpParameter_ &r) {
                                  // blockCount and allowCount are the members that read BNUM at
                                  // 481 and WNUM at 482.
                                  return r.mode == 1 && r.blockCount == 4 && r.allowCount == 5;
                              }),
        Case<_BWIpParameter_>("second allow entry: enable at 280, address at 282",
                              [](auto &b) { b[280] = 1, b[282] = 10, b[283] = 0, b[284] = 0, b[285] = 7; },
                              [](const _BWIpParameter_ &r) {
                                  // The second allow entry starts at 280, and its 4-byte address
                                  // sits two bytes after its enable byte.
                                  const uint8_t want[4] = {10, 0, 0, 7};
                                  return r.allow[1].enable == 1 && std::memcmp(r.allow[1].address, want, 4) == 0;
                              }),
        Case<_SYSTEM_>("u32VideoSystem at 4", [](auto &b) { Put32(b, 4, 1); },
                       [](const _SYSTEM_ &r) { return r.u32VideoSystem == 1; }),
        Case<_RecordSet_>("first schedule entry at 896", [](auto &b) { Put32(b, 896, 0xA1B2C3D4); },
                          [](const _RecordSet_ &r) { return uint32_t(r.schedule[0].value0) == 0xA1B2C3D4; }),
        Case<hiCFG_ALARM_IN_ATTR_S>("buzzer at 48, value at 49, motion switch of channel 3 at 35",
                                    [](auto &b) { b[48] = 1, b[49] = 9, b[35] = 1; },
                                    [](const hiCFG_ALARM_IN_ATTR_S &r) {
                                        return r.buzzer == 1 && r.value49 == 9 && r.motionSwitches[3] == 1;
                                    }),
        Case<hiCFG_ALARM_OUT_ATTR_S>("buzzer word at 20, value word at 24, output switch of channel 2 at 50",
                                     [](auto &b) { Put32(b, 20, 1), Put32(b, 24, 6), b[50] = 1; },
                                     [](const hiCFG_ALARM_OUT_ATTR_S &r) {
                                         return r.buzzer == 1 && r.value24 == 6 && r.outputSwitches[2] == 1;
                                     }),
        Case<_WQ_ZSLB_MOTION>("channel 5: motion at 4 and 16, area at 48",
                              [](auto &b) {
                                  // Channel records are 112 bytes each, so channel 5 starts at
                                  // 560. Motion is then at 564, motion16 at 576 and the area at
                                  // 608..639.
                                  const size_t c = 5 * 112;
                                  Put32(b, c + 4, 3), Put32(b, c + 16, 3);
                                  std::memset(b.data() + c + 48, 0xFF, 32);
                              },
                              [](const _WQ_ZSLB_MOTION &r) {
                                  const hiCFG_MD_ATTR_S &m = r.channel[5];
                                  uint8_t on[32];
                                  std::memset(on, 0xFF, 32);
                                  return m.motion == 3 && m.motion16 == 3 && std::memcmp(m.area, on, 32) == 0;
                              }),
        Case<_UserManage_>("login-password flag at 205, second name at 9",
                           [](auto &b) { b[205] = 1, PutText(b, 9, "guest", 9); },
                           [](const _UserManage_ &r) {
                               // names[1] at offset 9 matches names that are 9 bytes wide, which
                               // is also the width PutText zeroes.
                               return r.loginPassword == 1 && SettingText(r.names[1]) == "guest";
                           }),
        Case<_SystemInfo_>("interface name at 0, device type at 96",
                           [](auto &b) { PutText(b, 0, "eth0", 64), PutText(b, 96, "38418", 64); },
                           [](const _SystemInfo_ &r) {
                               // Both texts sit in 64-byte fields. The bytes 64..95 between them
                               // keep their Distinct values.
                               return SettingText(r.interfaceName) == "eth0" && SettingText(r.deviceType) == "38418";
                           }),
        Case<hiCFG_HDD_INFO_S>("third slot name at 136", [](auto &b) { PutText(b, 8 + 2 * 64, "sdc", 64); },
                               [](const hiCFG_HDD_INFO_S &r) { return SettingText(r.names[2]) == "sdc"; }),
        // Device blocks
        Case<VideoEncoderBlock>("encoder: frame rate 12, kind 16, bit rate 20, level 24",
                                [](auto &b) { Put32(b, 12, 25), Put32(b, 16, 0xFFFFFFFE), Put32(b, 20, 768),
                                              Put32(b, 24, 3); },
                                [](const VideoEncoderBlock &r) {
                                    // The word 0xFFFFFFFE read as a signed 32-bit value is -2.
                                    return r.frameRate() == 25 && r.subStreamKind() == -2 && r.bitRate() == 768 &&
                                           r.level() == 3;
                                }),
        Case<PtzBlock>("PTZ: word at 4, bytes 8 to 12",
                       [](auto &b) { Put32(b, 4, 6), b[8] = 1, b[9] = 2, b[10] = 3, b[11] = 4, b[12] = 5; },
                       [](const PtzBlock &r) {
                           // byteAt(0) through byteAt(4) read bytes 8 through 12.
                           return r.value() == 6 && r.byteAt(0) == 1 && r.byteAt(1) == 2 && r.byteAt(2) == 3 &&
                                  r.byteAt(3) == 4 && r.byteAt(4) == 5;
                       }),
        Case<DhcpBlock>("DHCP: name at 0 without a NUL, switch at 64, auto DNS at 68",
                        [&](auto &b) { std::memcpy(b.data(), full64.data(), 64), Put32(b, 64, 1), Put32(b, 68, 0); },
                        [&](const DhcpBlock &r) {
                            // With no zero in the name field, netDevName must return all 64 bytes
                            // and nothing from the switch at 64.
                            return r.netDevName() == full64 && r.dhcp() == 1 && r.autoAllocDns() == 0;
                        }),
        Case<InterfaceBlock>("interface: address at 64, mask at 68",
                             [](auto &b) { b[64] = 192, b[65] = 168, b[66] = 1, b[67] = 10, b[68] = 255, b[71] = 0; },
                             [](const InterfaceBlock &r) {
                                 // Only bytes 64 and 67 of the address and 68 and 71 of the mask
                                 // are set. Bytes 69 and 70 keep Distinct values and are not
                                 // checked.
                                 return r.address()[0] == 192 && r.address()[3] == 10 && r.mask()[0] == 255 &&
                                        r.mask()[3] == 0;
                             }),
        Case<GatewayBlock>("gateway at 64", [](auto &b) { b[64] = 192, b[67] = 1; },
                           [](const GatewayBlock &r) { return r.gateway()[0] == 192 && r.gateway()[3] == 1; }),
        Case<MobileBlock>("mobile stream word at 4", [](auto &b) { Put32(b, 4, 96); },
                          [](const MobileBlock &r) { return r.stream() == 96; }),
        Case<MobileServiceBlock>("mobile service: port at 0, max users at 2",
                                 [](auto &b) { Put16(b, 0, 9000), Put16(b, 2, 4); },
                                 [](const MobileServiceBlock &r) { return r.port() == 9000 && r.maxUser() == 4; }),
        Case<PortBlock>("port", [](auto &b) { Put16(b, 0, 0x1F90); },
                        [](const PortBlock &r) { return r.port() == 8080; }),
    };
    // The whole block is rebuilt for each case, so no case sees another's writes.
    for (const FieldCase &c : cases) {
        std::vector<uint8_t> bytes = Distinct(c.size);
        c.write(bytes);
        EXPECT_TRUE(c.check(bytes)) << c.what;
    }
}

// Runs a setter on a block copied out of (and back into) raw bytes.
template <typename T>
std::function<void(uint8_t *)> Through(std::function<void(T &)> set) {
    // The block is copied in, changed by the setter and copied back. The test can then compare raw
    // bytes, including those the setter must leave alone.
    return [set](uint8_t *bytes) {
        T block;
        std::memcpy(&block, bytes, sizeof(T));
        set(block);
        std::memcpy(bytes, &block, sizeof(T));
    };
}

// A setter changes its field's bytes, little-endian, and no other byte.
TEST(DeviceSettingsRecords, BlockSettersWriteOnlyTheirBytes) {
    // at and want give the offset and the bytes expected there. An empty want means no byte may
    // change.
    struct SetCase {
        const char *what;
        size_t size;
        size_t at;
        std::vector<uint8_t> want;
        std::function<void(uint8_t *)> set;
    };
    // Worked values: 768 = 0x300 gives 00 03 00 00, -1 gives FF FF FF FF, 9000 = 0x2328 gives 28
    // 23, and 80 gives 50 00.
    const std::vector<SetCase> cases = {
        {"encoder frame rate", VideoEncoderBlock::kSize, 12, {25, 0, 0, 0},
         Through<VideoEncoderBlock>([](VideoEncoderBlock &r) { r.setFrameRate(25); })},
        {"encoder kind", VideoEncoderBlock::kSize, 16, {0xFF, 0xFF, 0xFF, 0xFF},
         Through<VideoEncoderBlock>([](VideoEncoderBlock &r) { r.setSubStreamKind(-1); })},
        {"encoder bit rate", VideoEncoderBlock::kSize, 20, {0x00, 0x03, 0, 0},
         Through<VideoEncoderBlock>([](VideoEncoderBlock &r) { r.setBitRate(768); })},
        {"encoder level", VideoEncoderBlock::kSize, 24, {2, 0, 0, 0},
         Through<VideoEncoderBlock>([](VideoEncoderBlock &r) { r.setLevel(2); })},
        {"PTZ word", PtzBlock::kSize, 4, {0x78, 0x56, 0x34, 0x12},
         Through<PtzBlock>([](PtzBlock &r) { r.setValue(0x12345678); })},
        {"PTZ byte 12", PtzBlock::kSize, 12, {9},
         Through<PtzBlock>([](PtzBlock &r) { r.setByteAt(4, 9); })},
        {"PTZ byte past 12 is refused", PtzBlock::kSize, 13, {},
         Through<PtzBlock>([](PtzBlock &r) { r.setByteAt(5, 9); })},
        {"DHCP switch", DhcpBlock::kSize, 64, {1, 0, 0, 0},
         Through<DhcpBlock>([](DhcpBlock &r) { r.setDhcp(1); })},
        {"auto DNS", DhcpBlock::kSize, 68, {0, 0, 0, 0},
         Through<DhcpBlock>([](DhcpBlock &r) { r.setAutoAllocDns(0); })},
        {"mobile stream", MobileBlock::kSize, 4, {128, 0, 0, 0},
         Through<MobileBlock>([](MobileBlock &r) { r.setStream(128); })},
        {"mobile port", MobileServiceBlock::kSize, 0, {0x28, 0x23},
         Through<MobileServiceBlock>([](MobileServiceBlock &r) { r.setPort(9000); })},
        {"max users", MobileServiceBlock::kSize, 2, {10, 0},
         Through<MobileServiceBlock>([](MobileServiceBlock &r) { r.setMaxUser(10); })},
        {"port", PortBlock::kSize, 0, {0x50, 0x00},
         Through<PortBlock>([](PortBlock &r) { r.setPort(80); })},
    };
    // Starting from Distinct bytes, a setter that touched a neighbouring byte would change a
    // nonzero value and show in the comparison.
    for (const SetCase &c : cases) {
        const std::vector<uint8_t> before = Distinct(c.size);
        std::vector<uint8_t> after = before;
        c.set(after.data());
        std::vector<uint8_t> want = before;
        // The expectation is before with only at..at+want.size() replaced. In the "past 12" case
        // want is empty, so after must equal before.
        for (size_t i = 0; i < c.want.size(); ++i) want[c.at + i] = c.want[i];
        EXPECT_EQ(after, want) << c.what;
    }
}

TEST(DeviceSettingsRecords, TextsAreReadAndWrittenWithinTheirField) {
    // The field below is 9 bytes wide, so at most 8 characters fit beside the zero.
    struct TextCase {
        const char *what;
        std::string written;
        std::string read;
    };
    const std::vector<TextCase> cases = {
        {"empty", "", ""},
        {"short", "admin", "admin"},
        {"one short of the width", "12345678", "12345678"},
        {"the width: cut to leave its zero", "123456789", "12345678"},
        {"longer than the width", "1234567890123", "12345678"},
    };
    for (const TextCase &c : cases) {
        // The field sits between two 4-byte guards. Filling with 0x5A ('Z') makes a write past
        // either end visible as a changed guard.
        struct {
            char before[4];
            char field[9];
            char after[4];
        } r;
        std::memset(&r, 0x5A, sizeof r);
        SetSettingText(r.field, c.written);
        EXPECT_EQ(SettingText(r.field), c.read) << c.what;
        // The last byte is zero even for the 9- and 13-character texts, which are cut to 8.
        EXPECT_EQ(r.field[8], '\0') << c.what;
        // Every byte after the text must be zero, not just the first, so no earlier contents leak
        // through.
        for (size_t i = c.read.size(); i < 9; ++i) EXPECT_EQ(r.field[i], '\0') << c.what << " byte " << i;
        EXPECT_EQ(std::string(r.after, 4), "ZZZZ") << c.what;
        EXPECT_EQ(std::string(r.before, 4), "ZZZZ") << c.what;
    }
    // A device that fills the field to its end: the text stops at the field.
    struct {
        char field[9];
        char after[4];
    } full;
    // All 13 bytes are 'q' with no zero. SettingText must stop at the field's 9 bytes instead of
    // running into after.
    std::memset(&full, 'q', sizeof full);
    EXPECT_EQ(SettingText(full.field), std::string(9, 'q'));
}

}  // namespace
