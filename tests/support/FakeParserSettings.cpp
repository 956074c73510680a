// The fake parser's configuration operations: scripted results and records,
// a log of what each call received, and holds that keep a call waiting.
#include <chrono>
#include <cstring>

#include "FakeParser.h"

namespace wqtest {

namespace {
// The longest a held configuration call waits. Once it passes, the call goes on as if released and
// returns its scripted result, so a test that never releases still ends.
constexpr auto kSettingsHoldLimit = std::chrono::seconds(10);

// Checks every byte of `count` records, padding included, so a get can log whether the caller
// handed it a zeroed record.
template <typename T>
bool AllZero(const T *record, size_t count = 1) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(record);
    for (size_t i = 0; i < sizeof(T) * count; ++i)
        if (b[i] != 0) return false;
    return true;
}
}  // namespace

// Copies the record's raw bytes, padding as it stands, so a test can compare what a set sent byte
// for byte.
template <typename T>
std::vector<uint8_t> FakeParser::Bytes(const T &record) {
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &record, sizeof(T));
    return b;
}

void FakeParser::SetSettingsResult(Op op, int result) {
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_settingsResults[op] = result;
}

void FakeParser::SetSettingsRecords(const SettingsRecords &records) {
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_records = records;
}

// Woken by the notify a call makes as it enters a hold. Returns true once `count` calls are held
// at the same moment, false if the timeout passes first.
bool FakeParser::WaitUntilSettingsHeld(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_settingsLock);
    return m_settingsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return m_settingsHeld >= count; });
}

std::vector<FakeParser::SettingsCall> FakeParser::SettingsCalls() const {
    std::lock_guard<std::mutex> lock(m_settingsLock);
    return m_settingsCalls;
}

int FakeParser::SettingsCallCount(Op op) const {
    std::lock_guard<std::mutex> lock(m_settingsLock);
    int n = 0;
    for (const SettingsCall &c : m_settingsCalls) n += c.op == op;
    return n;
}

// Each hold remembers both counters as they were when it began, so bumping either one ends every
// hold in progress at once. Bumping the stop counter makes held calls return 0; bumping the
// release counter lets them return their scripted result.
void FakeParser::WakeSettings(bool stopped) {
    std::lock_guard<std::mutex> lock(m_settingsLock);
    if (stopped)
        ++m_settingsStops;
    else
        ++m_settingsReleases;
    m_settingsChanged.notify_all();
}

// The call is logged before any hold, so a held call already shows in SettingsCalls, with the
// setup port in effect and the calling thread.
int FakeParser::SettingsCallMade(SettingsCall call) {
    std::unique_lock<std::mutex> lock(m_settingsLock);
    call.setupPort = m_setupPort;
    call.thread = std::this_thread::get_id();
    const Op op = call.op;
    m_settingsCalls.push_back(std::move(call));
    if (m_holdSettings) {
        // A snapshot of the counters: a release or stop made before this call began does not end
        // its hold.
        const uint64_t releases = m_settingsReleases, stops = m_settingsStops;
        // Lets WaitUntilSettingsHeld see the new count.
        ++m_settingsHeld;
        m_settingsChanged.notify_all();
        m_settingsChanged.wait_for(lock, kSettingsHoldLimit, [&] {
            return m_settingsReleases != releases || m_settingsStops != stops;
        });
        --m_settingsHeld;
        // Checked after the wait, so a hold ended by both a release and a stop returns 0.
        if (m_settingsStops != stops) return 0;   // the device call was cut short
    }
    // The result is looked up after the hold, so a SetSettingsResult made while a call waits still
    // applies to it.
    auto it = m_settingsResults.find(op);
    if (it != m_settingsResults.end()) return it->second;
    return op == Op::GetChannelNum ? 16 : 0;   // the interface's defaults
}

// Never held and takes no scripted result: it returns the port it was given. It logs the previous
// port as setupPort, then makes `port` the one later calls record. For example,
// InitSetupPort(9000) then InitSetupPort(9001) logs the second call with setupPort 9000 and number
// 9001.
int FakeParser::InitSetupPort(int port) {
    std::lock_guard<std::mutex> lock(m_settingsLock);
    SettingsCall call{Op::InitSetupPort};
    call.number = port;
    call.setupPort = m_setupPort;
    call.thread = std::this_thread::get_id();
    m_settingsCalls.push_back(call);
    m_setupPort = port;
    return port;
}

int FakeParser::GetChannelNum() { return SettingsCallMade({Op::GetChannelNum}); }
int FakeParser::GetTVMode() { return SettingsCallMade({Op::GetTVMode}); }
int FakeParser::GetDeviceType() { return SettingsCallMade({Op::GetDeviceType}); }
int FakeParser::DoLogin() { return SettingsCallMade({Op::DoLogin}); }

int FakeParser::SetDeviceChannelInfo(_ChannelInfoSetting info) {
    SettingsCall call{Op::SetDeviceChannelInfo};
    call.sent = Bytes(info);
    return SettingsCallMade(std::move(call));
}

// Reads exactly 16 records through the pointer, so the caller must pass at least 16. `sent` holds
// all 16 records back to back.
int FakeParser::SetDeviceChannelInfoEx(_ChannelInfoSetting *sixteen) {
    SettingsCall call{Op::SetDeviceChannelInfoEx};
    for (int i = 0; i < 16; ++i) {
        const std::vector<uint8_t> b = Bytes(sixteen[i]);
        call.sent.insert(call.sent.end(), b.begin(), b.end());
    }
    return SettingsCallMade(std::move(call));
}

// The scripted channel records are queued after the call returns from any hold, even one Stop cut
// short with 0. That is why the result can differ from what GetNextChanelInfo then yields. Queuing
// stops at the first slot the list cannot give, and later records are dropped.
int FakeParser::GetDeviceChanelInfo() {
    const int result = SettingsCallMade({Op::GetDeviceChanelInfo});
    std::vector<_ChannelInfoSetting> records;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        // The records are copied under the settings lock and queued without it; the list is
        // outside what that lock guards.
        records = m_records.channels;
    }
    for (const _ChannelInfoSetting &r : records) {
        _ChannelInfoSetting *slot = m_channelInfos.GetFreeNote();
        if (!slot) break;
        *slot = r;
        m_channelInfos.AddDataNote(slot);
    }
    return result;
}

int FakeParser::SetNetwork(_NetworkSetting setting, int type) {
    SettingsCall call{Op::SetNetwork};
    call.number = type;
    call.sent = Bytes(setting);
    return SettingsCallMade(std::move(call));
}

// Works like GetDeviceChanelInfo. The network type is logged as `number`, and the same records are
// queued whatever the type.
int FakeParser::GetNetwork(int type) {
    SettingsCall call{Op::GetNetwork};
    call.number = type;
    const int result = SettingsCallMade(std::move(call));
    std::vector<_NetworkSetting> records;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        records = m_records.networks;
    }
    for (const _NetworkSetting &r : records) {
        _NetworkSetting *slot = m_networks.GetFreeNote();
        if (!slot) break;
        *slot = r;
        m_networks.AddDataNote(slot);
    }
    return result;
}

// Returns `out` when the queue yielded a record, null otherwise.
_ChannelInfoSetting *FakeParser::GetNextChanelInfo(_ChannelInfoSetting &out) {
    return m_channelInfos.GetNextChannelInfoCopy(out) ? &out : nullptr;
}

_NetworkSetting *FakeParser::GetNextNetwork(_NetworkSetting &out) {
    return m_networks.GetNextNetworkCopy(out) ? &out : nullptr;
}

// A get: logs whether its record arrived zeroed, then fills it from the script.
#define FAKE_GET(op, out, field)                            \
    SettingsCall call{op};                                  \
    call.recordZeroed = AllZero(out);                       \
    const int result = SettingsCallMade(std::move(call));   \
    {                                                       \
        std::lock_guard<std::mutex> lock(m_settingsLock);   \
        *(out) = m_records.field;                           \
    }                                                       \
    return result

// A set only logs its bytes. Nothing goes into the scripted records, so a later get still returns
// what SetSettingsRecords gave.
#define FAKE_SET(op, record)                                \
    SettingsCall call{op};                                  \
    call.sent = Bytes(record);                              \
    return SettingsCallMade(std::move(call))

// The zero check happens before the hold, and the record is filled after it. A call Stop cut short
// therefore still writes its output while returning 0.
int FakeParser::GetRecordSet(_RecordSet_ *out) { FAKE_GET(Op::GetRecordSet, out, recordSet); }
int FakeParser::SetRecordSet(_RecordSet_ set) { FAKE_SET(Op::SetRecordSet, set); }
int FakeParser::GetSystemInfo(_SystemInfo_ *out) { FAKE_GET(Op::GetSystemInfo, out, systemInfo); }
int FakeParser::GetUserInfo(_UserManage_ *out) { FAKE_GET(Op::GetUserInfo, out, users); }
int FakeParser::SetUserInfo(_UserManage_ users) { FAKE_SET(Op::SetUserInfo, users); }
int FakeParser::AddUserInfo(_AddUser_ user) { FAKE_SET(Op::AddUserInfo, user); }
int FakeParser::DelUserInfo(_DelUser_ user) { FAKE_SET(Op::DelUserInfo, user); }
int FakeParser::GetUserPrewPri(_USERPREWPRI_ *out) { FAKE_GET(Op::GetUserPrewPri, out, rights); }
int FakeParser::SetUserPrewPri(_USERPREWPRI_ rights) { FAKE_SET(Op::SetUserPrewPri, rights); }
int FakeParser::GetHDDInfo(hiCFG_HDD_INFO_S *out) { FAKE_GET(Op::GetHDDInfo, out, hdd); }

// Works like the other gets with three records: recordZeroed is true only when all three arrived
// zero.
int FakeParser::GetDeviceAlarm(hiCFG_ALARM_OUT_ATTR_S *out, hiCFG_ALARM_IN_ATTR_S *in, _WQ_ZSLB_MOTION *motion) {
    SettingsCall call{Op::GetDeviceAlarm};
    call.recordZeroed = AllZero(out) && AllZero(in) && AllZero(motion);
    const int result = SettingsCallMade(std::move(call));
    std::lock_guard<std::mutex> lock(m_settingsLock);
    *out = m_records.alarmOut;
    *in = m_records.alarmIn;
    *motion = m_records.motion;
    return result;
}

// `sent` holds the alarm-out, alarm-in and motion bytes in that order. The alarm number goes to
// `number`.
int FakeParser::SetDeviceAlarm(int number, hiCFG_ALARM_OUT_ATTR_S out, hiCFG_ALARM_IN_ATTR_S in,
                               _WQ_ZSLB_MOTION motion) {
    SettingsCall call{Op::SetDeviceAlarm};
    call.number = number;
    for (const std::vector<uint8_t> &b : {Bytes(out), Bytes(in), Bytes(motion)})
        call.sent.insert(call.sent.end(), b.begin(), b.end());
    return SettingsCallMade(std::move(call));
}

#undef FAKE_GET
#undef FAKE_SET

}  // namespace wqtest
