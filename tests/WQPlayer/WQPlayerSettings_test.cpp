// The player's device-settings operations against a scripted parser (and the
// two application parsers): one report per call with the right callback,
// type, code, text and records; the setup port; when the device is prepared;
// and destruction while calls are under way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "WQPlayerTestKit.h"

using namespace wqtest;
using Op = FakeParser::Op;

namespace {

// One callback as the delegate received it, records copied.
struct Report {
    // Kind records which of the three delegate callbacks produced the report, so a test can tell a
    // typed settings report from a status report or a network report.
    enum Kind { TypeError, StatusSettings, Network } kind;
    explicit Report(Kind k) : kind(k) {}
    int value = 0;   // type, status or count
    bool hasSettings = false;
    std::vector<WQSettingValue> settings;
    std::vector<_NetworkSetting> networks;
    bool hasError = false;
    WQError error;
    int networkType = 0;
    // Stamped in add on the thread that ran the callback, so a test can check that the report did
    // not come from the thread that made the call.
    std::thread::id thread;
};

// Collects every callback into one list guarded by a mutex, because callbacks arrive on player
// threads while the test thread reads the list through Reports.
class SettingsDelegate : public WQPlayerDelegate {
public:
    // hasSettings and hasError keep a null pointer apart from an empty vector or a default error,
    // and tests assert on each separately.
    void playerFeedbackSettingsTypeError(WQPlayer *, const std::vector<WQSettingValue> *settings, int type,
                                         const WQError *error) override {
        Report r(Report::TypeError);
        r.value = type;
        // The assignment inside the condition both records whether the pointer was null and guards
        // the dereference, so a null pointer leaves settings empty and hasSettings false.
        if ((r.hasSettings = settings != nullptr)) r.settings = *settings;
        if ((r.hasError = error != nullptr)) r.error = *error;
        add(std::move(r));
    }
    void playerFeedbackStatusSettings(WQPlayer *, int status, const std::vector<WQSettingValue> *settings) override {
        Report r(Report::StatusSettings);
        r.value = status;
        if ((r.hasSettings = settings != nullptr)) r.settings = *settings;
        add(std::move(r));
    }
    // The type is kept so a test can check that the type given to getNetworkInfo comes back with
    // the report.
    void playerFeedbackStatusNetworkSettingsType(WQPlayer *, int count, const std::vector<_NetworkSetting> *settings,
                                                 int type) override {
        Report r(Report::Network);
        r.value = count;
        if ((r.hasSettings = settings != nullptr)) r.networks = *settings;
        r.networkType = type;
        add(std::move(r));
    }
    // Returns a copy taken under the lock, so the caller can inspect it while worker threads keep
    // adding.
    std::vector<Report> Reports() {
        std::lock_guard<std::mutex> l(m);
        return reports;
    }
    // The test sets playerGone once the player is destroyed; afterDestruction then counts every
    // callback that still arrives, and it is expected to stay 0.
    std::atomic<bool> playerGone{false};
    std::atomic<int> afterDestruction{0};

private:
    // playerGone is read before the lock is taken, so a late report is counted even while another
    // thread holds the list.
    void add(Report r) {
        if (playerGone) ++afterDestruction;
        r.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> l(m);
        reports.push_back(std::move(r));
    }
    std::mutex m;
    std::vector<Report> reports;
};

// FastTimings with a 1 ms settle, so a settings call reports almost at once instead of waiting out
// the settle period.
WQPlayerTimings SettingsTimings() {
    WQPlayerTimings t = FastTimings();
    t.settingsSettle = std::chrono::milliseconds(1);
    return t;
}

// The setup port defaults to 9100, not 8000, so a test seeing 9100 at the fake knows the port came
// from this dictionary rather than from the player's default.
WQParams DeviceParams(const std::string &address = "127.0.0.1", int settingPort = 9100) {
    WQParams p = LiveParams(0);
    p.set(kAddress, address);
    p.set(kSettingPort, settingPort);
    return p;
}

// Fills every byte with (i*7+seed)%253+1, so no byte is zero and different seeds give different
// records; seed 1 gives 2, 9, 16 and so on. A zeroed or default record therefore never compares
// equal to a record made here.
template <typename T>
T Distinct(unsigned seed) {
    T record;
    uint8_t *b = reinterpret_cast<uint8_t *>(&record);
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>((i * 7 + seed) % 253 + 1);
    return record;
}

// Compares records by raw bytes, padding included, so C structs need no operator==; Distinct sets
// the padding too.
template <typename T>
std::vector<uint8_t> Bytes(const T &record) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(b, b + sizeof(T));
}

// True only when the variant holds a T whose bytes match; a different alternative gives false
// where std::get would throw.
template <typename T>
bool Holds(const WQSettingValue &value, const T &want) {
    const T *got = std::get_if<T>(&value);
    return got && Bytes(*got) == Bytes(want);
}

// One player, delegate and optional fake parser per case; without a parser the player is built as
// type 7, which these tests use as the type with no parser.
struct SettingsRig {
    std::unique_ptr<SettingsDelegate> delegate = std::make_unique<SettingsDelegate>();
    FakeParser *fake;   // owned by the player; null for a type without parser
    std::unique_ptr<WQPlayer> player;
    // The fake goes to the player's constructor, which owns it; the rig keeps the raw pointer only
    // to script and inspect it while the player lives.
    explicit SettingsRig(bool withParser = true) : fake(withParser ? new FakeParser : nullptr) {
        player = withParser ? std::make_unique<WQPlayer>(1, fake) : std::make_unique<WQPlayer>(7);
        player->setTimings(SettingsTimings());
        player->setDelegate(delegate.get());
    }
    // The player is stopped and released here, before the delegate member, which is declared
    // earlier and so destroyed later, can go away under a running callback.
    ~SettingsRig() {
        player->stop();
        player.reset();
    }
    // Waits until every settings call has reported.
    std::vector<Report> Settle(size_t expected) {
        // Both conditions are needed: a count reached while a further call still runs would let a
        // later report slip past the test's size check.
        EXPECT_TRUE(WaitFor([&] {
            return WQPlayerTestAccess::SettingsIdle(*player) && delegate->Reports().size() >= expected;
        }));
        return delegate->Reports();
    }
    // Setup ports the fake was given, in order.
    std::vector<int> SetupPorts() const {
        std::vector<int> ports;
        // Only InitSetupPort calls are kept, one per device operation, so the list shows the port
        // each operation used.
        for (const auto &c : fake->SettingsCalls())
            if (c.op == Op::InitSetupPort) ports.push_back(c.number);
        return ports;
    }
};

// The scripted records the gets hand out, each of distinct bytes.
FakeParser::SettingsRecords Script() {
    // Seeds 1 to 8 differ from the seeds 11 to 18 that the tests send, so a get that reported a
    // record passed to a set would fail.
    FakeParser::SettingsRecords r;
    r.recordSet = Distinct<_RecordSet_>(1);
    r.systemInfo = Distinct<_SystemInfo_>(2);
    r.users = Distinct<_UserManage_>(3);
    r.rights = Distinct<_USERPREWPRI_>(4);
    r.hdd = Distinct<hiCFG_HDD_INFO_S>(5);
    r.alarmOut = Distinct<hiCFG_ALARM_OUT_ATTR_S>(6);
    r.alarmIn = Distinct<hiCFG_ALARM_IN_ATTR_S>(7);
    r.motion = Distinct<_WQ_ZSLB_MOTION>(8);
    return r;
}

}  // namespace

// Every row of the typed table: success, failure (0 and -1) and no parser.
TEST(WQPlayerSettings, TypedOperationsReportOnceWithTheirTypeCodeTextAndRecords) {
    const FakeParser::SettingsRecords script = Script();
    const _RecordSet_ recordSet = Distinct<_RecordSet_>(11);
    const _UserManage_ users = Distinct<_UserManage_>(12);
    const _AddUser_ addUser = Distinct<_AddUser_>(13);
    const _DelUser_ delUser = Distinct<_DelUser_>(14);
    const _USERPREWPRI_ rights = Distinct<_USERPREWPRI_>(15);
    // Shape of a valid alarm array: a number first, then the out, in and motion records; the
    // number 42 must reach the fake, and alarmBytes holds the three records' bytes back to back.
    const std::vector<WQSettingValue> alarm{42LL, Distinct<hiCFG_ALARM_OUT_ATTR_S>(16),
                                            Distinct<hiCFG_ALARM_IN_ATTR_S>(17), Distinct<_WQ_ZSLB_MOTION>(18)};
    std::vector<uint8_t> alarmBytes;
    for (const auto &b : {Bytes(std::get<hiCFG_ALARM_OUT_ATTR_S>(alarm[1])),
                          Bytes(std::get<hiCFG_ALARM_IN_ATTR_S>(alarm[2])), Bytes(std::get<_WQ_ZSLB_MOTION>(alarm[3]))})
        alarmBytes.insert(alarmBytes.end(), b.begin(), b.end());

    // okType is the type a success reports; failText, failCode and failType describe a failure.
    // Their signs differ row by row, for example getRecordSet fails with code -8 and type 8, and
    // the table pins each one as reported.
    struct Row {
        const char *name;
        Op op;
        std::function<int(WQPlayer &)> call;
        int okType;
        // A get: checks the records reported; a set: the bytes the parser got.
        std::function<bool(const std::vector<WQSettingValue> &)> records;
        std::vector<uint8_t> sent;
        const char *failText;
        int failCode;
        int failType;
    };
    const std::vector<Row> rows = {
        {"getSystemInfo", Op::GetSystemInfo, [](WQPlayer &p) { return p.getSystemInfo(); }, 7,
         [&](auto &s) { return s.size() == 1 && Holds(s[0], script.systemInfo); }, {}, "Get fail", -7, -7},
        {"getRecordSet", Op::GetRecordSet, [](WQPlayer &p) { return p.getRecordSet(); }, 8,
         [&](auto &s) { return s.size() == 1 && Holds(s[0], script.recordSet); }, {}, "Get fail", -8, 8},
        {"setRecordSet", Op::SetRecordSet, [&](WQPlayer &p) { return p.setRecordSet(recordSet); }, -8, nullptr,
         Bytes(recordSet), "Save fail", -8, -8},
        {"getUserInfo", Op::GetUserInfo, [](WQPlayer &p) { return p.getUserInfo(); }, 9,
         [&](auto &s) { return s.size() == 1 && Holds(s[0], script.users); }, {}, "Save fail", -9, -9},
        {"setUserInfo", Op::SetUserInfo, [&](WQPlayer &p) { return p.setUserInfo(users); }, -9, nullptr,
         Bytes(users), "Save Fail", -9, -9},
        {"addUserInfo", Op::AddUserInfo, [&](WQPlayer &p) { return p.addUserInfo(addUser); }, 10, nullptr,
         Bytes(addUser), "Add User fail", -10, 10},
        {"delUserInfo", Op::DelUserInfo, [&](WQPlayer &p) { return p.delUserInfo(delUser); }, 11, nullptr,
         Bytes(delUser), "Delete User fail", -11, 11},
        {"getUserPrePri", Op::GetUserPrewPri, [](WQPlayer &p) { return p.getUserPrePri(); }, 12,
         [&](auto &s) { return s.size() == 1 && Holds(s[0], script.rights); }, {}, "Save fail", 12, -12},
        {"setUserPrePri", Op::SetUserPrewPri, [&](WQPlayer &p) { return p.setUserPrePri(rights); }, 0, nullptr,
         Bytes(rights), "Save fail", -12, -12},
        {"getDeviceAlarm", Op::GetDeviceAlarm, [](WQPlayer &p) { return p.getDeviceAlarm(); }, 13,
         [&](auto &s) {
             return s.size() == 3 && Holds(s[0], script.alarmOut) && Holds(s[1], script.alarmIn) &&
                    Holds(s[2], script.motion);
         },
         {}, "Get fail", 13, 13},
        {"setDeviceAlarm", Op::SetDeviceAlarm, [&](WQPlayer &p) { return p.setDeviceAlarm(alarm); }, -13, nullptr,
         alarmBytes, "Save fail", 13, -13},
        {"getDeviceHDDInfo", Op::GetHDDInfo, [](WQPlayer &p) { return p.getDeviceHDDInfo(); }, 14,
         [&](auto &s) { return s.size() == 1 && Holds(s[0], script.hdd); }, {}, "Get fail", -14, -14},
    };
    // NoParser builds a player without a parser; Fails scripts 0 and FailsNegative scripts -1, and
    // both must report the same failure.
    enum Outcome { Success, Fails, FailsNegative, NoParser };
    for (const Row &row : rows) {
        for (Outcome outcome : {Success, Fails, FailsNegative, NoParser}) {
            SCOPED_TRACE(std::string(row.name) + " outcome " + std::to_string(outcome));
            SettingsRig rig(outcome != NoParser);
            if (rig.fake) {
                rig.fake->SetSettingsRecords(script);
                // Scripts 1 for Success, 0 for Fails and -1 for FailsNegative on this row's
                // operation only.
                rig.fake->SetSettingsResult(row.op, outcome == Success ? 1 : outcome == Fails ? 0 : -1);
                ASSERT_EQ(rig.player->login(DeviceParams()), 0);   // gives the player its dictionary
            }
            EXPECT_EQ(row.call(*rig.player), 1) << "returns at once";
            const std::vector<Report> reports = rig.Settle(1);
            ASSERT_EQ(reports.size(), 1u);
            const Report &r = reports[0];
            EXPECT_EQ(r.kind, Report::TypeError);
            EXPECT_NE(r.thread, std::this_thread::get_id());
            if (outcome == Success) {
                EXPECT_EQ(r.value, row.okType);
                EXPECT_FALSE(r.hasError);
                if (row.records) {
                    ASSERT_TRUE(r.hasSettings);
                    EXPECT_TRUE(row.records(r.settings));
                } else {
                    EXPECT_FALSE(r.hasSettings);
                }
            } else {
                EXPECT_EQ(r.value, row.failType);
                EXPECT_FALSE(r.hasSettings);
                ASSERT_TRUE(r.hasError);
                EXPECT_EQ(r.error.domain, row.failText);
                EXPECT_EQ(r.error.code, row.failCode);
            }
            // Without a parser there is no fake to inspect, so only the report is checked.
            if (!rig.fake) continue;
            ASSERT_EQ(rig.fake->SettingsCallCount(row.op), 1);
            for (const auto &c : rig.fake->SettingsCalls()) {
                if (c.op != row.op) continue;
                EXPECT_EQ(c.setupPort, 9100) << "the dictionary's setup port is applied first";
                // A set must pass its argument's bytes unchanged; a get must hand the parser
                // zeroed buffers, so the records reported come only from what the parser wrote.
                if (!row.records) {
                    EXPECT_EQ(c.sent, row.sent);
                }
                if (row.records) {
                    EXPECT_TRUE(c.recordZeroed) << "a get is given zeroed records";
                }
                if (row.op == Op::SetDeviceAlarm) {
                    EXPECT_EQ(c.number, 42);
                }
            }
        }
    }
}

// A badly formed alarm array sends nothing and reports the failed save.
TEST(WQPlayerSettings, SetDeviceAlarmRefusesAnArrayOfTheWrongShape) {
    const auto out = Distinct<hiCFG_ALARM_OUT_ATTR_S>(1);
    const auto in = Distinct<hiCFG_ALARM_IN_ATTR_S>(2);
    const auto motion = Distinct<_WQ_ZSLB_MOTION>(3);
    // Each array is refused for one reason: empty, too short, the number not first, records out of
    // order, one record too many, and a number one past the int range.
    const std::vector<std::vector<WQSettingValue>> arrays = {
        {},
        {1LL, out, in},
        {out, in, motion, 1LL},
        {1LL, in, out, motion},
        {1LL, out, in, motion, motion},
        {(long long)INT32_MAX + 1, out, in, motion},
    };
    for (size_t i = 0; i < arrays.size(); ++i) {
        SettingsRig rig;
        // The fake would accept the write, so the failure must come from the player's own shape
        // check, and the zero call count confirms that nothing was sent.
        rig.fake->SetSettingsResult(Op::SetDeviceAlarm, 1);
        rig.player->setDeviceAlarm(arrays[i]);
        const auto reports = rig.Settle(1);
        ASSERT_EQ(reports.size(), 1u) << i;
        EXPECT_EQ(reports[0].value, -13) << i;
        ASSERT_TRUE(reports[0].hasError) << i;
        EXPECT_EQ(reports[0].error.domain, "Save fail") << i;
        EXPECT_EQ(reports[0].error.code, 13) << i;
        EXPECT_EQ(rig.fake->SettingsCallCount(Op::SetDeviceAlarm), 0) << i;
    }
}

// Channel and network writes: -111 only when the parser accepted the write.
TEST(WQPlayerSettings, ChannelAndNetworkWritesReportSavedOrNot) {
    // seventeen is one record past sixteen; the Ex write is expected to take at most sixteen.
    _ChannelInfoSetting channel = Distinct<_ChannelInfoSetting>(1);
    const _NetworkSetting network = Distinct<_NetworkSetting>(2);
    std::vector<_ChannelInfoSetting> sixteen;
    for (unsigned i = 0; i < 16; ++i) sixteen.push_back(Distinct<_ChannelInfoSetting>(10 + i));
    // twoThenZeros is a sixteen-record buffer: for a vector of two, bytes up to 2*sizeof are the
    // two records and the other fourteen records' bytes stay zero, matching what the Ex write is
    // expected to send.
    std::vector<uint8_t> sixteenBytes, twoThenZeros(16 * sizeof(_ChannelInfoSetting), 0);
    for (const auto &c : sixteen) {
        const auto b = Bytes(c);
        sixteenBytes.insert(sixteenBytes.end(), b.begin(), b.end());
    }
    std::copy(sixteenBytes.begin(), sixteenBytes.begin() + 2 * sizeof(_ChannelInfoSetting), twoThenZeros.begin());
    std::vector<_ChannelInfoSetting> seventeen = sixteen;
    seventeen.push_back(channel);

    struct Row {
        const char *name;
        Op op;
        std::function<int(WQPlayer &)> call;
        int result;         // the parser's
        int status;         // reported
        bool reachesParser;
        std::vector<uint8_t> sent;
    };
    // A parser result of 1 reports -111, while 0 or -1 reports -222; an empty vector and seventeen
    // records never reach the parser and also report -222.
    const std::vector<Row> rows = {
        {"channel accepted", Op::SetDeviceChannelInfo, [&](WQPlayer &p) { return p.setDeviceChannelInfo(channel); },
         1, -111, true, Bytes(channel)},
        {"channel refused", Op::SetDeviceChannelInfo, [&](WQPlayer &p) { return p.setDeviceChannelInfo(channel); },
         0, -222, true, Bytes(channel)},
        {"channel failed", Op::SetDeviceChannelInfo, [&](WQPlayer &p) { return p.setDeviceChannelInfo(channel); },
         -1, -222, true, Bytes(channel)},
        {"Ex none: refused, nothing sent", Op::SetDeviceChannelInfoEx,
         [&](WQPlayer &p) { return p.setDeviceChannelInfoEx({}); }, 1, -222, false, {}},
        {"Ex two: then zeros", Op::SetDeviceChannelInfoEx,
         [&](WQPlayer &p) { return p.setDeviceChannelInfoEx({sixteen[0], sixteen[1]}); }, 1, -111, true,
         twoThenZeros},
        {"Ex sixteen", Op::SetDeviceChannelInfoEx, [&](WQPlayer &p) { return p.setDeviceChannelInfoEx(sixteen); },
         1, -111, true, sixteenBytes},
        {"Ex refused", Op::SetDeviceChannelInfoEx, [&](WQPlayer &p) { return p.setDeviceChannelInfoEx(sixteen); },
         0, -222, true, sixteenBytes},
        {"Ex seventeen: refused, nothing sent", Op::SetDeviceChannelInfoEx,
         [&](WQPlayer &p) { return p.setDeviceChannelInfoEx(seventeen); }, 1, -222, false, {}},
        {"network accepted", Op::SetNetwork, [&](WQPlayer &p) { return p.setNetworkInfo(network, 3); }, 1, -111,
         true, Bytes(network)},
        {"network refused", Op::SetNetwork, [&](WQPlayer &p) { return p.setNetworkInfo(network, 3); }, 0, -222, true,
         Bytes(network)},
        {"network failed", Op::SetNetwork, [&](WQPlayer &p) { return p.setNetworkInfo(network, 3); }, -1, -222,
         true, Bytes(network)},
    };
    // Each row also runs without a parser, where every write is expected to report -222.
    for (const Row &row : rows) {
        for (bool withParser : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (withParser ? "" : ", no parser"));
            SettingsRig rig(withParser);
            if (withParser) rig.fake->SetSettingsResult(row.op, row.result);
            EXPECT_EQ(row.call(*rig.player), 1);
            const auto reports = rig.Settle(1);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].kind, Report::StatusSettings);
            EXPECT_EQ(reports[0].value, withParser ? row.status : -222);
            EXPECT_FALSE(reports[0].hasSettings);
            // The network type is checked before the no-parser continue, so it must be stored even
            // when no parser takes the write.
            if (row.op == Op::SetNetwork) {
                EXPECT_EQ(rig.player->networkType(), 3);
            }
            if (!withParser) continue;
            const auto calls = rig.fake->SettingsCalls();
            int made = 0;
            for (const auto &c : calls) {
                if (c.op != row.op) continue;
                ++made;
                EXPECT_EQ(c.sent, row.sent);
                // No login was made, so the player has no dictionary yet and the operation falls
                // back to setup port 8000.
                EXPECT_EQ(c.setupPort, 8000) << "no dictionary yet: the default setup port";
                if (row.op == Op::SetNetwork) {
                    EXPECT_EQ(c.number, 3);
                }
            }
            EXPECT_EQ(made, row.reachesParser ? 1 : 0);
        }
    }
}

// Network and channel reads report the records actually read.
TEST(WQPlayerSettings, ReadsReportTheRecordsTheyRead) {
    std::vector<_NetworkSetting> networks{Distinct<_NetworkSetting>(1), Distinct<_NetworkSetting>(2)};
    std::vector<_ChannelInfoSetting> channels;
    for (unsigned i = 0; i < 4; ++i) channels.push_back(Distinct<_ChannelInfoSetting>(20 + i));

    // prepare is the fake's prepare result, result what GetNetwork returns and queued how many
    // records the fake holds. For a positive result the reported count is the smaller of result
    // and queued, so three claimed with one there gives 1; a result of 0 or less is reported as
    // is, and a prepare of 0 or less gives -1.
    struct NetRow {
        const char *name;
        int prepare, result;
        size_t queued;
        int count;   // reported
    };
    const NetRow netRows[] = {
        {"two of two", 1, 2, 2, 2},
        {"three claimed, one there", 1, 3, 1, 1},
        {"one claimed, none there", 1, 1, 0, 0},
        {"nothing", 1, 0, 2, 0},
        {"failed", 1, -4, 0, -4},
        {"not prepared", 0, 2, 2, -1},
        {"prepare fails below 0", -1, 2, 2, -1},
    };
    for (const NetRow &row : netRows) {
        SCOPED_TRACE(row.name);
        SettingsRig rig;
        FakeParser::SettingsRecords script;
        script.networks.assign(networks.begin(), networks.begin() + row.queued);
        rig.fake->SetSettingsRecords(script);
        rig.fake->SetPrepareResult(row.prepare);
        rig.fake->SetSettingsResult(Op::GetNetwork, row.result);
        EXPECT_EQ(rig.player->getNetworkInfo(DeviceParams(), 5), 1);
        const auto reports = rig.Settle(1);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, Report::Network);
        EXPECT_EQ(reports[0].value, row.count);
        EXPECT_EQ(reports[0].networkType, 5);
        // Records come only with a positive count, and their number is the count clamped at zero.
        EXPECT_EQ(reports[0].hasSettings, row.count > 0);
        ASSERT_EQ(reports[0].networks.size(), size_t(std::max(row.count, 0)));
        for (int i = 0; i < row.count; ++i) EXPECT_EQ(Bytes(reports[0].networks[i]), Bytes(networks[i])) << i;
        // When prepare gives 0 or less the read stops before GetNetwork, so the fake must see no
        // such call.
        if (row.prepare > 0) {
            const auto calls = rig.fake->SettingsCalls();
            for (const auto &c : calls) {
                if (c.op == Op::GetNetwork) {
                    EXPECT_EQ(c.number, 5);
                }
            }
        } else {
            EXPECT_EQ(rig.fake->SettingsCallCount(Op::GetNetwork), 0);
        }
    }

    // When the read succeeds there are two reports: first -1111 carrying the video system and type
    // as two numbers, then the channel count with one record per channel.
    struct ChannelRow {
        const char *name;
        int prepare, result;
        size_t queued;
        int tvMode, deviceType;
        std::vector<int> statuses;   // reported, in order
        long long videoSystem, type;
    };
    // Row two shows a tvMode of -1 reported as video system 0 and a device type of 0 reported as
    // 38418; a positive result with no records there, a result of 0, a failure or a failed prepare
    // each give one report holding that status or -1.
    const ChannelRow channelRows[] = {
        {"four channels", 1, 4, 4, 1, 7, {-1111, 4}, 1, 7},
        {"no video system, no device type", 1, 4, 4, -1, 0, {-1111, 4}, 0, 38418},
        {"four claimed, two there", 1, 4, 2, 0, 5, {-1111, 2}, 0, 5},
        {"two claimed, none there", 1, 2, 0, 0, 5, {0}, 0, 0},
        {"none", 1, 0, 3, 0, 5, {0}, 0, 0},
        {"failed", 1, -3, 0, 0, 5, {-3}, 0, 0},
        {"not prepared", 0, 4, 4, 0, 5, {-1}, 0, 0},
        {"prepare fails below 0", -1, 4, 4, 0, 5, {-1}, 0, 0},
    };
    for (const ChannelRow &row : channelRows) {
        SCOPED_TRACE(row.name);
        SettingsRig rig;
        FakeParser::SettingsRecords script;
        script.channels.assign(channels.begin(), channels.begin() + row.queued);
        rig.fake->SetSettingsRecords(script);
        rig.fake->SetPrepareResult(row.prepare);
        rig.fake->SetSettingsResult(Op::GetDeviceChanelInfo, row.result);
        rig.fake->SetSettingsResult(Op::GetTVMode, row.tvMode);
        rig.fake->SetSettingsResult(Op::GetDeviceType, row.deviceType);
        EXPECT_EQ(rig.player->getDeviceChanelInfo(DeviceParams()), 1);
        const auto reports = rig.Settle(row.statuses.size());
        ASSERT_EQ(reports.size(), row.statuses.size());
        for (size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].kind, Report::StatusSettings);
            EXPECT_EQ(reports[i].value, row.statuses[i]) << i;
        }
        // Only a successful read has the two-report form, so the other rows only check that their
        // single report has no records.
        if (row.statuses[0] == -1111) {
            ASSERT_TRUE(reports[0].hasSettings);
            ASSERT_EQ(reports[0].settings.size(), 2u);
            EXPECT_EQ(std::get<long long>(reports[0].settings[0]), row.videoSystem);
            EXPECT_EQ(std::get<long long>(reports[0].settings[1]), row.type);
            ASSERT_TRUE(reports[1].hasSettings);
            ASSERT_EQ(reports[1].settings.size(), size_t(row.statuses[1]));
            for (int i = 0; i < row.statuses[1]; ++i) EXPECT_TRUE(Holds(reports[1].settings[i], channels[i])) << i;
        } else {
            EXPECT_FALSE(reports[0].hasSettings);
        }
    }

    // Without a parser both reads report that the device could not be prepared.
    SettingsRig none(false);
    // Without a parser neither read can prepare a device, so each gives one report of -1 with no
    // records.
    none.player->getNetworkInfo(DeviceParams(), 2);
    none.player->getDeviceChanelInfo(DeviceParams());
    const auto reports = none.Settle(2);
    ASSERT_EQ(reports.size(), 2u);
    for (const Report &r : reports) {
        EXPECT_EQ(r.value, -1);
        EXPECT_FALSE(r.hasSettings);
    }
}

// getChannelNumber and login answer directly on the calling thread and report nothing through the
// delegate, as the last check confirms.
TEST(WQPlayerSettings, ChannelNumberAndLoginRunOnTheCaller) {
    struct Row {
        int prepare;
        int channelNum;
        int level;
        int channels;   // getChannelNumber's result
        int login;      // login's result
    };
    // Prepared, the channel number is the fake's result and login gives 1 for levels 3 and 1 and 0
    // for level 0; an unprepared device gives -1 for both.
    const Row rows[] = {
        {1, 16, 3, 16, 1}, {1, 4, 1, 4, 1}, {1, 0, 0, 0, 0}, {0, 16, 3, -1, -1}, {-1, 16, 3, -1, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("prepare " + std::to_string(row.prepare) + " level " + std::to_string(row.level));
        SettingsRig rig;
        rig.fake->SetPrepareResult(row.prepare);
        rig.fake->SetSettingsResult(Op::GetChannelNum, row.channelNum);
        rig.fake->SetSettingsResult(Op::DoLogin, row.level);
        EXPECT_EQ(rig.player->getChannelNumber(DeviceParams()), row.channels);
        EXPECT_EQ(rig.player->login(DeviceParams()), row.login);
        EXPECT_EQ(rig.fake->SettingsCallCount(Op::GetChannelNum), row.prepare > 0 ? 1 : 0);
        EXPECT_EQ(rig.fake->SettingsCallCount(Op::DoLogin), row.prepare > 0 ? 1 : 0);
        // Both calls apply the dictionary's setup port 9100 even when preparing fails, so every
        // row shows two InitSetupPort calls.
        EXPECT_EQ(rig.SetupPorts(), (std::vector<int>{9100, 9100}));
    }
    SettingsRig none(false);
    EXPECT_EQ(none.player->getChannelNumber(DeviceParams()), -1);
    EXPECT_EQ(none.player->login(DeviceParams()), -1);
    EXPECT_TRUE(none.delegate->Reports().empty());
}

// The device store keeps 0 for an unset configuration port: 0, absent or out of
// range keeps the default, for every operation.
TEST(WQPlayerSettings, SetupPortComesFromTheDictionaryOrIsTheDefault) {
    struct Row {
        const char *name;
        std::function<void(WQParams &)> edit;
        int port;
    };
    // A port from 1 to 65535, given as a number or as numeric text, is used; absent, zero,
    // negative, too large or non-numeric text all fall back to 8000.
    const Row rows[] = {
        {"given", [](WQParams &p) { p.set(kSettingPort, 9100); }, 9100},
        {"as text", [](WQParams &p) { p.set(kSettingPort, "8010"); }, 8010},
        {"highest", [](WQParams &p) { p.set(kSettingPort, 65535); }, 65535},
        {"absent", [](WQParams &p) { p.remove(kSettingPort); }, 8000},
        {"zero", [](WQParams &p) { p.set(kSettingPort, 0); }, 8000},
        {"negative", [](WQParams &p) { p.set(kSettingPort, -80); }, 8000},
        {"too large", [](WQParams &p) { p.set(kSettingPort, 65536); }, 8000},
        {"letters", [](WQParams &p) { p.set(kSettingPort, "setup"); }, 8000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SettingsRig rig;
        WQParams dict = DeviceParams();
        row.edit(dict);
        // Three different operations must agree: the read takes the edited dictionary directly,
        // and the get and the write that follow use the dictionary the read left on the player.
        rig.player->getNetworkInfo(dict, 0);
        rig.Settle(1);
        rig.player->getSystemInfo();   // uses the dictionary the read left
        rig.player->setDeviceChannelInfo(_ChannelInfoSetting{});
        rig.Settle(3);
        EXPECT_EQ(rig.SetupPorts(), (std::vector<int>{row.port, row.port, row.port}));
    }
}

// Preparing stops what runs on the parser: a read prepares only when the
// parser is not prepared for that device, and never under a running stream.
TEST(WQPlayerSettings, ReadsPrepareOnlyWhenTheParserIsNotPreparedForTheDevice) {
    SettingsRig rig;
    // A channel-read result of 0 makes each channel read give a single report, so the Settle
    // counts grow by one per read.
    rig.fake->SetSettingsResult(Op::GetDeviceChanelInfo, 0);
    const WQParams a = DeviceParams("10.0.0.1");
    WQParams b = DeviceParams("10.0.0.2");

    // Two reads and a channel-number query for the same device share one prepare.
    rig.player->getDeviceChanelInfo(a);
    rig.Settle(1);
    rig.player->getNetworkInfo(a, 0);
    rig.Settle(2);
    // With no scripted GetChannelNum result this is expected to answer 16.
    EXPECT_EQ(rig.player->getChannelNumber(a), 16);
    EXPECT_EQ(rig.fake->PrepareCount(), 1) << "prepared once for the same device";

    rig.player->getNetworkInfo(b, 0);
    rig.Settle(3);
    EXPECT_EQ(rig.fake->PrepareCount(), 2);
    EXPECT_EQ(rig.fake->PrepareCalls().back().address, "10.0.0.2");
    EXPECT_EQ(rig.player->information(), b) << "the read's dictionary becomes the player's";

    b.set(kPassword, "changed");
    EXPECT_EQ(rig.player->login(b), 0);
    EXPECT_EQ(rig.fake->PrepareCount(), 3) << "another password prepares again";
    EXPECT_EQ(rig.fake->PrepareCalls().back().password, "changed");

    // Stopping the fake ends its connection, so the next read for the same device must prepare
    // again.
    rig.fake->Stop();   // the connection ended (status 2): prepared again
    rig.player->getNetworkInfo(b, 0);
    rig.Settle(4);
    EXPECT_EQ(rig.fake->PrepareCount(), 4);
}

TEST(WQPlayerSettings, ReadsOnALivePlayerKeepItPlaying) {
    SettingsRig rig;
    const WQParams live = DeviceParams("10.0.0.1");
    // A channel read that succeeds gives two reports, so the same-device read below settles at
    // two.
    rig.fake->SetSettingsResult(Op::GetDeviceChanelInfo, 1);
    FakeParser::SettingsRecords script;
    script.channels = {Distinct<_ChannelInfoSetting>(3)};
    rig.fake->SetSettingsRecords(script);
    rig.player->start(live, 0);
    // Waits until the stream has started and the player reports status 5, so the reads below run
    // against a live stream.
    ASSERT_TRUE(WaitFor([&] { return rig.fake->StartStreamCount() == 1 && rig.player->status() == 5; }));
    // The stop count is taken after the start, so only stops caused by the reads below would
    // change it.
    const int stops = rig.fake->StopCount();

    WQParams sameDevice = live;
    sameDevice.set(kChannelNumber, 3);   // another channel of the same device
    rig.player->getDeviceChanelInfo(sameDevice);
    auto reports = rig.Settle(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].value, -1111);
    EXPECT_EQ(reports[1].value, 1);
    EXPECT_EQ(rig.player->getChannelNumber(live), 16);

    // A read for another device is refused with -1 instead of preparing the parser away from the
    // running stream.
    rig.player->getDeviceChanelInfo(DeviceParams("10.0.0.9"));   // another device: refused
    rig.player->getNetworkInfo(DeviceParams("10.0.0.9"), 0);
    reports = rig.Settle(4);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[2].value, -1);
    EXPECT_EQ(reports[3].value, -1);
    EXPECT_EQ(rig.player->login(DeviceParams("10.0.0.9")), -1);

    EXPECT_EQ(rig.fake->PrepareCount(), 1) << "only the live start prepared";
    EXPECT_EQ(rig.fake->StopCount(), stops) << "nothing stopped the stream";
    EXPECT_EQ(rig.player->status(), 5);
    EXPECT_FALSE(rig.player->protocolExit());
    EXPECT_EQ(rig.player->information(), live) << "the stream keeps its dictionary";
}

// Calls made together each keep their own arguments and dictionary.
TEST(WQPlayerSettings, CallsMadeTogetherKeepTheirOwnArguments) {
    SettingsRig rig;
    rig.fake->SetSettingsResult(Op::SetNetwork, 1);
    // Holding the fake keeps each call inside it until all seven are there, so the seven writes
    // run at the same time.
    rig.fake->HoldSettings(true);
    std::vector<_NetworkSetting> records;
    for (int type = 0; type < 7; ++type) {
        records.push_back(Distinct<_NetworkSetting>(type + 1));
        rig.player->setNetworkInfo(records.back(), type);
    }
    ASSERT_TRUE(rig.fake->WaitUntilSettingsHeld(7));
    rig.fake->ReleaseHold();
    rig.Settle(7);
    int seen = 0;
    for (const auto &c : rig.fake->SettingsCalls()) {
        if (c.op != Op::SetNetwork) continue;
        ASSERT_GE(c.number, 0);
        ASSERT_LT(c.number, 7);
        // Each call's number is its network type, so the bytes it sent must be the record made for
        // that type and no other call's.
        EXPECT_EQ(c.sent, Bytes(records[c.number])) << "type " << c.number << " went with its own record";
        seen |= 1 << c.number;
    }
    // Seven bits, one per type from 0 to 6, give 0x7F, so every type reached the fake.
    EXPECT_EQ(seen, 0x7F);
    // The stored type is 6, the type of the last call made, even though the held calls can finish
    // in any order.
    EXPECT_EQ(rig.player->networkType(), 6);
}

// Destroying the player while calls are under way: the destructor waits for
// them, cuts a held device call short and nothing is reported afterwards.
TEST(WQPlayerSettings, DestroyedWhileCallsAreUnderWay) {
    auto delegate = std::make_unique<SettingsDelegate>();
    // The player owns the fake, so the raw pointer is used only while the player exists.
    auto *fake = new FakeParser;
    auto player = std::make_unique<WQPlayer>(1, fake);
    WQPlayerTimings t = SettingsTimings();
    // The five-minute settle keeps the reads waiting, so only the destructor can end them within
    // the test.
    t.settingsSettle = std::chrono::minutes(5);   // reads wait until the destructor ends them
    player->setTimings(t);
    player->setDelegate(delegate.get());
    fake->SetSettingsResult(Op::GetSystemInfo, 1);
    fake->HoldSettings(true);

    const WQParams dict = DeviceParams();
    player->getSystemInfo();
    player->getRecordSet();
    player->setRecordSet(_RecordSet_{});
    player->getUserInfo();
    player->addUserInfo(_AddUser_{});
    player->getDeviceAlarm();
    player->setDeviceChannelInfo(_ChannelInfoSetting{});
    player->setNetworkInfo(_NetworkSetting{}, 1);
    player->getNetworkInfo(dict, 0);
    player->getDeviceChanelInfo(dict);
    // Waits until eight calls are held at the fake and the reads have prepared, so destruction
    // meets calls that are under way.
    ASSERT_TRUE(fake->WaitUntilSettingsHeld(8));
    ASSERT_TRUE(WaitFor([&] { return fake->PrepareCount() >= 1; }));   // the reads are past preparing

    // Reset must end the held calls and return; an empty report list covers callbacks during
    // reset, and afterDestruction covers any that come later.
    player.reset();
    delegate->playerGone = true;
    EXPECT_TRUE(delegate->Reports().empty());
    EXPECT_EQ(delegate->afterDestruction, 0);
}

// The two application parsers have no settings: writes fail, reads give no records.
TEST(WQPlayerSettings, ApplicationParsersHaveNoSettings) {
    // A loopback port nothing listens on: the JSON parser's prepare fails at once.
    const int closedPort = [] {
        // Binding to port 0 lets the system pick a free loopback port; once the socket closes
        // nothing listens there, so a connect to it is expected to fail at once.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        close(fd);
        return int(ntohs(a.sin_port));
    }();
    for (int type : {0, 4}) {
        SCOPED_TRACE("type " + std::to_string(type));
        SettingsDelegate delegate;
        {
            // The inner scope destroys the player before the reports are read, so every callback
            // has finished by then.
            WQPlayer player(type);
            player.setTimings(SettingsTimings());
            player.setDelegate(&delegate);
            WQParams dict = DeviceParams();
            dict.set(kPort, closedPort);
            player.getSystemInfo();
            player.getRecordSet();
            player.setRecordSet(_RecordSet_{});
            player.getUserInfo();
            player.setUserInfo(_UserManage_{});
            player.addUserInfo(_AddUser_{});
            player.delUserInfo(_DelUser_{});
            player.getUserPrePri();
            player.setUserPrePri(_USERPREWPRI_{});
            player.getDeviceAlarm();
            player.setDeviceAlarm({1LL, hiCFG_ALARM_OUT_ATTR_S{}, hiCFG_ALARM_IN_ATTR_S{}, _WQ_ZSLB_MOTION{}});
            player.getDeviceHDDInfo();
            player.setDeviceChannelInfo(_ChannelInfoSetting{});
            player.setDeviceChannelInfoEx({});
            player.setNetworkInfo(_NetworkSetting{}, 0);
            player.getNetworkInfo(dict, 0);
            player.getDeviceChanelInfo(dict);
            // Seventeen calls are made and each must give exactly one report; the longer limit
            // allows for the failing connects.
            ASSERT_TRUE(WaitFor([&] {
                return WQPlayerTestAccess::SettingsIdle(player) && delegate.Reports().size() >= 17;
            }, 20000));
            player.stop();
        }
        const auto reports = delegate.Reports();
        ASSERT_EQ(reports.size(), 17u);
        // No report may carry records; typed reports must carry an error, and status or network
        // reports may only hold the listed outcomes.
        for (const Report &r : reports) {
            EXPECT_FALSE(r.hasSettings) << r.kind << " " << r.value;
            switch (r.kind) {
            case Report::TypeError: EXPECT_TRUE(r.hasError) << r.value; break;
            // writes not saved; reads with nothing read or nothing prepared
            case Report::StatusSettings: EXPECT_TRUE(r.value == -222 || r.value == 0 || r.value == -1) << r.value; break;
            case Report::Network: EXPECT_TRUE(r.value == 0 || r.value == -1) << r.value; break;
            }
        }
    }
}
