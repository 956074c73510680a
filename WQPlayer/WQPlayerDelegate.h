#pragma once
// Callbacks a player sends to its user. Every callback is optional (empty
// default body) and carries the sending player first. They arrive on player
// threads (protocol, decode, search, playback start, download, settings),
// never on the GUI thread: an implementation that touches widgets hands the
// call over to the GUI thread itself and must not block waiting for it.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "DeviceSettings.h"
#include "MediaRecords.h"

class WQPlayer;

// One element of a settings array: a plain number or one settings record,
// copied by value.
using WQSettingValue =
    std::variant<long long, _NetworkSetting, _ChannelInfoSetting, _RecordSet_, _UserManage_, _AddUser_, _DelUser_,
                 _USERPREWPRI_, _SystemInfo_, hiCFG_HDD_INFO_S, hiCFG_ALARM_OUT_ATTR_S, hiCFG_ALARM_IN_ATTR_S,
                 _WQ_ZSLB_MOTION>;

// A failed settings call: domain is the (localized) failure text, code the
// failure code.
struct WQError {
    std::string domain;
    int code = 0;
};

class WQPlayerDelegate {
public:
    virtual ~WQPlayerDelegate() = default;

    // Once per record search: the record count and the records, or the
    // parser's result (0: nothing found) and null. When the device could not
    // be prepared: the login's status code, or Statue_NET_ERROR when it could
    // not be reached.
    // A record's pFileName, when set, is valid only during the call;
    // VideoFileName is self-contained.
    virtual void playerFeedbackStatusVideoFiles(WQPlayer * /*player*/, int /*status*/,
                                                const std::vector<_VideoFileInfo> * /*videoFiles*/) {}

    // After each frame the decoder accepted (status 1, time stamp in ms),
    // unless a seek is under way; also for each frame a download writes.
    virtual void playerFeedbackStatusPts(WQPlayer * /*player*/, int /*status*/, uint32_t /*pts*/) {}

    // Every alarm interval while at least one alarm was queued, in queue order.
    virtual void playerFeedbackAlert(WQPlayer * /*player*/, const std::vector<_AlarmInfo> & /*alarms*/) {}

    // Once per settings get or set: the records read (null for a set or a
    // failure), the settings type, and null on success or the error.
    virtual void playerFeedbackSettingsTypeError(WQPlayer * /*player*/, const std::vector<WQSettingValue> * /*settings*/,
                                                 int /*type*/, const WQError * /*error*/) {}

    // Channel and network settings results.
    virtual void playerFeedbackStatusSettings(WQPlayer * /*player*/, int /*status*/,
                                              const std::vector<WQSettingValue> * /*settings*/) {}

    // Network settings read: the count, the records (null when the count is
    // not above 0) and the network type.
    virtual void playerFeedbackStatusNetworkSettingsType(WQPlayer * /*player*/, int /*count*/,
                                                         const std::vector<_NetworkSetting> * /*settings*/,
                                                         int /*type*/) {}

    // Declared for users of the interface; the player never sends these two.
    virtual void playerFeedbackStatusDescription(WQPlayer * /*player*/, int /*status*/,
                                                 const std::string & /*description*/) {}
    virtual void playerFeedbackFilishRecord(WQPlayer * /*player*/, const std::string & /*path*/) {}
};
