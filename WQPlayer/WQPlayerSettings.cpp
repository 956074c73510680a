// The player's device-settings operations: each get or set runs the parser
// call on a thread of its own and reports once to the delegate; the channel
// count and the login run on the caller's thread.
#include <algorithm>
#include <cstring>

#include "WQLog.h"
#include "WQPlayer.h"

namespace {

// The configuration port when the dictionary gives none that can be one (the
// device store keeps 0 for an unset port).
constexpr int kDefaultSetupPort = 8000;

// Returns the dictionary's setting port only when it lies in 1 to 65535. A missing key, the 0 kept
// for an unset port, a negative value or anything above 65535 all fall back to the default: 443
// gives 443, while 0 or 70000 gives 8000.
int SetupPortOf(const WQParams &dict) {
    if (!dict.has(kSettingPort)) return kDefaultSetupPort;
    const long long port = dict.number(kSettingPort);
    return port >= 1 && port <= 65535 ? static_cast<int>(port) : kDefaultSetupPort;
}

// What the channel read reports when the device gives no video system or
// device type.
constexpr int kNoVideoSystem = -1;
// Stands in for a device type of 0 in the channel read's report.
constexpr int kDefaultDeviceType = 38418;

// Reports of the channel and network writes.
constexpr int kSettingsSaved = -111;
// Both write reports go out as the status of playerFeedbackStatusSettings, where a channel read
// puts its record count. Being negative, they cannot be read as a count.
constexpr int kSettingsNotSaved = -222;
// Status of the report that carries the video system and device type, sent by getDeviceChanelInfo
// just before the channel records.
constexpr int kVideoSystemAndType = -1111;

}  // namespace

// ---------------------------------------------------------------- threads

int WQPlayer::startSettingsThread(WQOneShotRunner::Body body) { return m_oneShots.start(std::move(body)) ? 1 : 0; }

// The settle wait of the reads; false when the player is being destroyed.
bool WQPlayer::settingsSettle(const WQOneShotRunner::Task &task) { return task.wait(m_timings.settingsSettle); }

// A cancelled task reports nothing. A settings thread still running when releaseOneShots cancels
// every job therefore never reaches the delegate after the release, and a null delegate gets
// nothing either.
void WQPlayer::reportSettingsTypeError(const WQOneShotRunner::Task &task, const std::vector<WQSettingValue> *settings,
                                       int type, const WQError *error) {
    if (task.cancelled()) return;
    if (WQPlayerDelegate *delegate = m_delegate.load())
        delegate->playerFeedbackSettingsTypeError(this, settings, type, error);
}

// Same cancellation rule for status reports. Callers pass vectors local to their thread, so a
// delegate must copy anything it keeps past the call.
void WQPlayer::reportStatusSettings(const WQOneShotRunner::Task &task, int status,
                                    const std::vector<WQSettingValue> *settings) {
    if (task.cancelled()) return;
    if (WQPlayerDelegate *delegate = m_delegate.load()) delegate->playerFeedbackStatusSettings(this, status, settings);
}

// ---------------------------------------------------------------- device and port

bool WQPlayer::streamRunning() const {
    // True while anything uses the parser: a protocol or decode thread not yet marked as exited or
    // still running, a download, a record search or a playback start.
    return !m_protocolExit || !m_exitDecodeThread || m_protocolRunning || m_decodeRunning || m_bDownloading ||
           isSearching() || isStartingPlayback();
}

void WQPlayer::applySetupPort(const WQParams &dict) {
    // Each settings thread sets the port first, from the dictionary it captured. A call therefore
    // keeps the port that was in force when it was queued.
    if (m_parser) m_parser->InitSetupPort(SetupPortOf(dict));
}

// Parsers begin Prepare by stopping what runs, so a read prepares only when
// the parser is not already prepared for that device, and never under a
// running stream of another device.
int WQPlayer::prepareForSettings(const WQParams &dict) {
    if (!m_parser) return 0;
    // Serialises settings threads, so that two reads cannot prepare the parser at the same time.
    std::lock_guard<std::mutex> lock(m_settingsPrepareLock);
    const std::string address = asciiText(dict, kAddress);
    const std::string user = asciiText(dict, kUserName);
    const std::string password = asciiText(dict, kPassword);
    const int port = dict.intValue(kPort);
    // While a stream runs, a read is let through without preparing only for the very device in use
    // (same address, port, user and password). Any other device gets 0, rather than a preparation
    // that would stop the stream.
    if (streamRunning()) {
        const WQParams running = information();
        if (asciiText(running, kAddress) == address && running.intValue(kPort) == port &&
            asciiText(running, kUserName) == user && asciiText(running, kPassword) == password)
            return 1;
        WQLog("settings for another device refused while a stream runs");
        return 0;
    }
    {
        // Stored before preparing, so the setters, which read information(), address this device
        // afterwards.
        std::lock_guard<std::mutex> infoLock(m_infoLock);
        m_information = dict;
        m_hasInformation = true;
    }
    {
        std::lock_guard<std::mutex> preparedLock(m_preparedLock);
        // Skips preparing when the parser is already prepared for the same four values and its
        // status is neither negative, stopped nor a failed connection. For example, a status of
        // Statue_STOPPED falls through to prepareWith.
        if (m_prepared && m_preparedAddress == address && m_preparedPort == port && m_preparedUser == user &&
            m_preparedPassword == password) {
            // A stopped or failed connection is prepared again.
            const int status = m_parser->GetStatus();
            if (status >= 0 && status != Statue_STOPPED && status != Statue_CONNECT_FAIL) return 1;
        }
    }
    return prepareWith(dict);
}

// ---------------------------------------------------------------- gets and sets with a type

template <typename T>
int WQPlayer::startGet(int (IUSParser::*get)(T *), int type, const char *failText, int failCode, int failType) {
    const WQParams dict = information();
    // Returns 1 when the thread started and 0 when the runner refused it. The outcome itself
    // arrives only through the delegate.
    return startSettingsThread([this, get, dict, type, failText, failCode, failType](const WQOneShotRunner::Task &task) {
        applySetupPort(dict);
        T record;
        std::memset(static_cast<void *>(&record), 0, sizeof record);   // the parser may fill only part of it
        // A missing parser counts as a failed call (0).
        const int result = m_parser ? (m_parser->*get)(&record) : 0;
        // Success sends the one record under the success type with no error. Failure sends no
        // records, failType, and an error holding failText and failCode.
        if (result > 0) {
            const std::vector<WQSettingValue> settings{WQSettingValue(record)};
            reportSettingsTypeError(task, &settings, type, nullptr);
        } else {
            const WQError error{failText, failCode};
            reportSettingsTypeError(task, nullptr, failType, &error);
        }
    });
}

// Works like startGet, but the record is copied into the thread's closure, so the caller's record
// may go away as soon as the call returns. Success reports no records.
template <typename T>
int WQPlayer::startSet(int (IUSParser::*set)(T), const T &record, int type, const char *failText, int failCode,
                       int failType) {
    const WQParams dict = information();
    return startSettingsThread([this, set, record, dict, type, failText, failCode, failType](const WQOneShotRunner::Task &task) {
        applySetupPort(dict);
        const int result = m_parser ? (m_parser->*set)(record) : 0;
        if (result > 0) {
            reportSettingsTypeError(task, nullptr, type, nullptr);
        } else {
            const WQError error{failText, failCode};
            reportSettingsTypeError(task, nullptr, failType, &error);
        }
    });
}

// Each operation passes its own report type, failure text, failure code and failure type; the
// delegate tells operations apart by these numbers.
int WQPlayer::getSystemInfo() { return startGet(&IUSParser::GetSystemInfo, 7, "Get fail", -7, -7); }
int WQPlayer::getRecordSet() { return startGet(&IUSParser::GetRecordSet, 8, "Get fail", -8, 8); }
int WQPlayer::setRecordSet(const _RecordSet_ &set) {
    return startSet(&IUSParser::SetRecordSet, set, -8, "Save fail", -8, -8);
}
int WQPlayer::getUserInfo() { return startGet(&IUSParser::GetUserInfo, 9, "Save fail", -9, -9); }
int WQPlayer::setUserInfo(const _UserManage_ &users) {
    return startSet(&IUSParser::SetUserInfo, users, -9, "Save Fail", -9, -9);
}
int WQPlayer::addUserInfo(const _AddUser_ &user) {
    return startSet(&IUSParser::AddUserInfo, user, 10, "Add User fail", -10, 10);
}
int WQPlayer::delUserInfo(const _DelUser_ &user) {
    return startSet(&IUSParser::DelUserInfo, user, 11, "Delete User fail", -11, 11);
}
int WQPlayer::getUserPrePri() { return startGet(&IUSParser::GetUserPrewPri, 12, "Save fail", 12, -12); }
int WQPlayer::setUserPrePri(const _USERPREWPRI_ &rights) {
    return startSet(&IUSParser::SetUserPrewPri, rights, 0, "Save fail", -12, -12);
}
int WQPlayer::getDeviceHDDInfo() { return startGet(&IUSParser::GetHDDInfo, 14, "Get fail", -14, -14); }

// Reads the three alarm records in one parser call, each zeroed first. They are reported in the
// order alarm-out, alarm-in, motion; a failure reports type 13 with error code 13.
int WQPlayer::getDeviceAlarm() {
    const WQParams dict = information();
    return startSettingsThread([this, dict](const WQOneShotRunner::Task &task) {
        applySetupPort(dict);
        hiCFG_ALARM_OUT_ATTR_S out;
        hiCFG_ALARM_IN_ATTR_S in;
        _WQ_ZSLB_MOTION motion;
        std::memset(&out, 0, sizeof out);
        std::memset(&in, 0, sizeof in);
        std::memset(&motion, 0, sizeof motion);
        const int result = m_parser ? m_parser->GetDeviceAlarm(&out, &in, &motion) : 0;
        if (result > 0) {
            const std::vector<WQSettingValue> settings{WQSettingValue(out), WQSettingValue(in),
                                                       WQSettingValue(motion)};
            reportSettingsTypeError(task, &settings, 13, nullptr);
        } else {
            const WQError error{"Get fail", 13};
            reportSettingsTypeError(task, nullptr, 13, &error);
        }
    });
}

int WQPlayer::setDeviceAlarm(const std::vector<WQSettingValue> &values) {
    const WQParams dict = information();
    return startSettingsThread([this, values, dict](const WQOneShotRunner::Task &task) {
        applySetupPort(dict);
        // The values must be exactly four, in the order number, alarm-out, alarm-in, motion, each
        // holding the matching variant type, and the number must fit an int. Any mismatch sends
        // nothing and reports the save failure; three values, or a number of 2147483648, are
        // examples.
        const bool four = values.size() == 4;
        const long long *number = four ? std::get_if<long long>(&values[0]) : nullptr;
        const auto *out = four ? std::get_if<hiCFG_ALARM_OUT_ATTR_S>(&values[1]) : nullptr;
        const auto *in = four ? std::get_if<hiCFG_ALARM_IN_ATTR_S>(&values[2]) : nullptr;
        const auto *motion = four ? std::get_if<_WQ_ZSLB_MOTION>(&values[3]) : nullptr;
        int result = 0;
        if (number && out && in && motion && *number >= INT32_MIN && *number <= INT32_MAX) {
            if (m_parser) result = m_parser->SetDeviceAlarm(static_cast<int>(*number), *out, *in, *motion);
        } else {
            WQLog("setDeviceAlarm takes a number and the alarm-out, alarm-in and motion records; nothing sent");
        }
        if (result > 0) {
            reportSettingsTypeError(task, nullptr, -13, nullptr);
        } else {
            const WQError error{"Save fail", 13};
            reportSettingsTypeError(task, nullptr, -13, &error);
        }
    });
}

// ---------------------------------------------------------------- channel and network writes

int WQPlayer::setDeviceChannelInfo(const _ChannelInfoSetting &info) {
    const WQParams dict = information();
    return startSettingsThread([this, info, dict](const WQOneShotRunner::Task &task) {
        applySetupPort(dict);
        // A result above 0 reports kSettingsSaved and anything else kSettingsNotSaved, both
        // without records.
        const int result = m_parser ? m_parser->SetDeviceChannelInfo(info) : 0;
        reportStatusSettings(task, result > 0 ? kSettingsSaved : kSettingsNotSaved, nullptr);
    });
}

int WQPlayer::setDeviceChannelInfoEx(const std::vector<_ChannelInfoSetting> &infos) {
    const WQParams dict = information();
    return startSettingsThread([this, infos, dict](const WQOneShotRunner::Task &task) {
        applySetupPort(dict);
        // No records would write 16 zeroed ones and wipe every channel.
        if (infos.empty() || infos.size() > 16) {
            WQLog("SetDeviceChannelInfoEX refused: %zu channel records, 1 to 16", infos.size());
            reportStatusSettings(task, kSettingsNotSaved, nullptr);
            return;
        }
        // The parser takes a fixed array of 16. The given records fill its front and the rest stay
        // zeroed, so 3 records leave 13 zeroed entries.
        _ChannelInfoSetting sixteen[16];
        std::memset(static_cast<void *>(sixteen), 0, sizeof sixteen);
        std::copy(infos.begin(), infos.end(), sixteen);
        const int result = m_parser ? m_parser->SetDeviceChannelInfoEx(sixteen) : 0;
        WQLog("SetDeviceChannelInfoEX nRet %d", result);
        reportStatusSettings(task, result >= 1 ? kSettingsSaved : kSettingsNotSaved, nullptr);
    });
}

int WQPlayer::setNetworkInfo(const _NetworkSetting &setting, int type) {
    // Kept on the player on the caller's thread, before the write's thread starts.
    m_networkType = type;
    const WQParams dict = information();
    return startSettingsThread([this, setting, type, dict](const WQOneShotRunner::Task &task) {
        applySetupPort(dict);
        const int result = m_parser ? m_parser->SetNetwork(setting, type) : 0;
        reportStatusSettings(task, result > 0 ? kSettingsSaved : kSettingsNotSaved, nullptr);
    });
}

// ---------------------------------------------------------------- reads

int WQPlayer::getNetworkInfo(const WQParams &dict, int type) {
    return startSettingsThread([this, dict, type](const WQOneShotRunner::Task &task) {
        applySetupPort(dict);
        // Stays -1 when preparation fails. Otherwise it holds the parser's count, which, when
        // positive, is replaced by the number of records actually taken.
        int count = -1;
        std::vector<_NetworkSetting> records;
        if (prepareForSettings(dict) > 0) {
            // A settle wait ended by cancellation returns without any report.
            if (!settingsSettle(task)) return;
            count = m_parser->GetNetwork(type);
            if (count > 0) {
                _NetworkSetting out;
                // Stops at the reported count or at the first empty take, whichever comes first: a
                // count of 4 with only 3 queued reports 3.
                while (static_cast<int>(records.size()) < count) {
                    std::memset(static_cast<void *>(&out), 0, sizeof out);
                    const _NetworkSetting *next = m_parser->GetNextNetwork(out);
                    if (!next) break;
                    records.push_back(*next);
                }
                count = static_cast<int>(records.size());   // what was really read
            }
        }
        if (task.cancelled()) return;
        if (WQPlayerDelegate *delegate = m_delegate.load())
            delegate->playerFeedbackStatusNetworkSettingsType(this, count, records.empty() ? nullptr : &records, type);
    });
}

int WQPlayer::getDeviceChanelInfo(const WQParams &dict) {
    return startSettingsThread([this, dict](const WQOneShotRunner::Task &task) {
        applySetupPort(dict);
        // Unlike the writes, the reads prepare the parser for the dictionary they are given. A
        // failed preparation reports -1 with no records.
        if (prepareForSettings(dict) <= 0) {
            reportStatusSettings(task, -1, nullptr);
            return;
        }
        if (!settingsSettle(task)) return;
        const int count = m_parser->GetDeviceChanelInfo();
        int videoSystem = m_parser->GetTVMode();
        // A missing video system is reported as 0, and a device type of 0 as the default type.
        if (videoSystem == kNoVideoSystem) videoSystem = 0;
        int deviceType = m_parser->GetDeviceType();
        if (deviceType == 0) deviceType = kDefaultDeviceType;
        std::vector<WQSettingValue> records;
        if (count > 0) {
            WQLog("ret channel setting count %d", count);
            _ChannelInfoSetting out;
            for (int i = 0; i < count; ++i) {
                std::memset(static_cast<void *>(&out), 0, sizeof out);
                const _ChannelInfoSetting *next = m_parser->GetNextChanelInfo(out);
                if (!next) break;
                records.emplace_back(*next);
            }
        }
        if (records.empty()) {
            // With no records read, a positive count is reported as 0, while a zero or negative
            // count is passed on unchanged.
            reportStatusSettings(task, count > 0 ? 0 : count, nullptr);
            return;
        }
        const std::vector<WQSettingValue> numbers{static_cast<long long>(videoSystem),
                                                  static_cast<long long>(deviceType)};
        // A successful read makes two reports in this order: first the video system and device
        // type under kVideoSystemAndType, then the channel records under their count.
        reportStatusSettings(task, kVideoSystemAndType, &numbers);
        reportStatusSettings(task, static_cast<int>(records.size()), &records);
    });
}

int WQPlayer::getChannelNumber(const WQParams &dict) {
    // Runs on the caller's thread and blocks while the parser is prepared. It returns -1 without a
    // parser or after a failed preparation; otherwise it returns the parser's channel count
    // unchanged.
    if (!m_parser) return -1;
    applySetupPort(dict);
    if (prepareForSettings(dict) <= 0) return -1;
    return m_parser->GetChannelNum();
}

int WQPlayer::login(const WQParams &dict) {
    if (!m_parser) return -1;
    applySetupPort(dict);
    if (prepareForSettings(dict) <= 0) return -1;
    // Also runs on the caller's thread: any DoLogin result above 0 becomes 1 and every other
    // result 0, while -1 means the device was never reached or prepared.
    return m_parser->DoLogin() > 0 ? 1 : 0;
}
