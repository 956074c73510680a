#pragma once
// Names of the notifications the application's views exchange. The texts are
// the wire of the application: keep them exactly as written, misspellings
// included.
namespace WQNotificationName {
constexpr char WindowDidResize[] = "WindowDidResizeNotification";
constexpr char ChanngeUserLoginCheck[] = "ChanngeUserLoginCheck";
constexpr char NewDeviceStartLive[] = "NewDeviceStartLiveNotification";
constexpr char NewPlayerStartLive[] = "NewPlayerStartLiveNotificatinn";
constexpr char StopDeviceLive[] = "StopDeviceLiveNotification";
constexpr char StopChannelLive[] = "StopChannelLiveNotification";
constexpr char DeviceDidChannge[] = "DeviceDidChanngeNotification";
constexpr char ChangeShowTitle[] = "ChangeShowTitleNotification";
constexpr char ChangePriority[] = "ChangePriorityNotification";
constexpr char ChanngeScreemMode[] = "ChanngeScreemModeNodtifiaciton";
constexpr char ChanngeScreemFull[] = "ChanngeScreemFullNotifiaction";
constexpr char CaptureImage[] = "CaptureImageNotifiaction";
constexpr char CaptureRecord[] = "CaptureRecordNotification";
constexpr char PTZController[] = "PTZControllerNotification";
constexpr char StartLocalRecord[] = "StartLocalRecordNotification";
constexpr char StartRemoteRecord[] = "StartRemoteRecordNotificaiton";
}  // namespace WQNotificationName

// User-info keys of "PTZControllerNotification" (all integers).
constexpr char kPTZCmd[] = "kPTZCmd";
constexpr char kPTZData[] = "kPTZData";
constexpr char kPTZSpeed[] = "kPTZSpeed";
