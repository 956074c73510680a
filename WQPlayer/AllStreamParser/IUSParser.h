#pragma once
// The one interface through which a player drives a device, whatever its
// protocol. Operations a device family lacks keep the default body.
#include <cstdint>

#include "DeviceSettings.h"
#include "MediaRecords.h"
#include "StatusCodes.h"

class CFrameList;

class IUSParser {
public:
    // Parsers are destroyed through this interface as well as through the
    // factory, so the destructor is virtual.
    virtual ~IUSParser() = default;

    virtual int Open(const char *address, int port) = 0;
    // Greater than 0 means ready.
    virtual int Prepare(const char *address, int port, const char *user, const char *password,
                        int channel, int streamType) = 0;
    // Less than 1 means failure.
    virtual int StartStream() = 0;
    virtual int InitSetupPort(int port) { return port; }
    virtual int GetChannelNum() { return 16; }
    virtual void Stop() = 0;
    virtual int GetStatus() = 0;
    virtual void SetStatus(int status) = 0;
    virtual void ClearLists() = 0;
    virtual int DoPtzControl(int command, int parameter, int channel) = 0;
    virtual int DoPtzControlEx(int /*command*/, int /*parameter*/, int /*channel*/) { return 0; }
    virtual int SetDeviceChannelInfo(_ChannelInfoSetting info) = 0;
    virtual int SetDeviceChannelInfoEx(_ChannelInfoSetting * /*sixteen*/) { return 0; }
    // Number of channel records queued.
    virtual int GetDeviceChanelInfo() = 0;
    // A family without network settings sends nothing and reads nothing, so
    // both report failure (0) rather than a success nobody achieved.
    virtual int SetNetwork(_NetworkSetting /*setting*/, int /*type*/) { return 0; }
    // Number of network records queued.
    virtual int GetNetwork(int /*type*/) { return 0; }
    virtual int PlayVideoFile(_VideoFileInfo file) = 0;
    virtual int Seek(_DateTime time) = 0;
    virtual int Pause() = 0;
    virtual int Resume() = 0;
    // Number of recordings queued; 0 or less means failure.
    virtual int SearchVideoFile(_DateTime start, _DateTime end, int channel, int fileType) = 0;

    // Consumer operations. Each copies the oldest queued record (and payload)
    // into the caller's storage while the queue is locked, and returns a
    // pointer into that storage, or null when nothing is queued.
    virtual _FrameInfo *GetNextFrame(FrameCopy & /*out*/) { return nullptr; }
    virtual _FrameInfo *GetNextKeyFrame(FrameCopy & /*out*/) { return nullptr; }
    virtual int GetVideoFrameLeft() = 0;
    // The queue video frames arrive in (the one GetNextFrame takes from), for
    // the player to see every frame as it arrives (CFrameTap) and to keep the
    // backlog of a download; null when the parser has none.
    virtual CFrameList *GetVideoFrameList() { return nullptr; }
    virtual _FrameInfo *GetNextAudioFrame(FrameCopy & /*out*/) { return nullptr; }
    virtual _VideoFileInfo *GetNextVideoFile(VideoFileCopy & /*out*/) { return nullptr; }
    virtual _AlarmInfo *GetNextAlarm(_AlarmInfo & /*out*/) { return nullptr; }
    virtual _ChannelInfoSetting *GetNextChanelInfo(_ChannelInfoSetting & /*out*/) { return nullptr; }
    virtual _NetworkSetting *GetNextNetwork(_NetworkSetting & /*out*/) { return nullptr; }

    virtual int GetRecordSet(_RecordSet_ * /*out*/) { return 0; }
    virtual int SetRecordSet(_RecordSet_ /*set*/) { return 0; }
    virtual int GetSystemInfo(_SystemInfo_ * /*out*/) { return 0; }
    virtual int GetUserInfo(_UserManage_ * /*out*/) { return 0; }
    virtual int SetUserInfo(_UserManage_ /*users*/) { return 0; }
    virtual int AddUserInfo(_AddUser_ /*user*/) { return 0; }
    virtual int DelUserInfo(_DelUser_ /*user*/) { return 0; }
    virtual int GetUserPrewPri(_USERPREWPRI_ * /*out*/) { return 0; }
    virtual int SetUserPrewPri(_USERPREWPRI_ /*rights*/) { return 0; }
    virtual int GetHDDInfo(hiCFG_HDD_INFO_S * /*out*/) { return 0; }
    virtual int GetDeviceAlarm(hiCFG_ALARM_OUT_ATTR_S * /*out*/, hiCFG_ALARM_IN_ATTR_S * /*in*/,
                               _WQ_ZSLB_MOTION * /*motion*/) { return 0; }
    virtual int SetDeviceAlarm(int /*channel*/, hiCFG_ALARM_OUT_ATTR_S /*out*/, hiCFG_ALARM_IN_ATTR_S /*in*/,
                               _WQ_ZSLB_MOTION /*motion*/) { return 0; }
    virtual int GetTVMode() { return 0; }
    virtual int GetDeviceType() { return 0; }
    // User level; 0 when the login failed.
    virtual int DoLogin() { return 0; }
};

// Protocol types: 0 type-length-value live protocol, 1 ZSLB, 2 SDVR/HBMS,
// 3 500-byte request protocol, 4 JSON protocol. Any other type has no parser.
IUSParser *CreateParserForType(int type);
void DestroyParserForType(IUSParser *parser, int type);
