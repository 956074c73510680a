/*
 * Builds the live screen, a fixed-width side panel with the device list and PTZ panel beside the
 * video grid, and runs one player per tile. Each of the sixteen slots pairs a tile with a player
 * under its own mutex. Starting or stopping a slot hands the old player off to be stopped in the
 * background, so the GUI thread waits for neither. Notifications drive everything: device and
 * channel starts and stops, layout, full screen, snapshots, recording and PTZ. A timer restarts
 * players the watchdog flags and carries an active recording across the restart.
 */
#include "LiveView/LiveViewController.h"

#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <system_error>
#include <vector>
#include <sys/stat.h>

#include "ConfigParamTool.h"
#include "DeviceManagerViewController.h"
#include "FilePathManager.h"
#include "LiveView/DisplayManager.h"
#include "Localization.h"
#include "LiveView/LivePlayer.h"
#include "LiveView/LiveViewRegistration.h"
#include "LiveView/PlayerStopper.h"
#include "MP4RecordWriter.h"
#include "LiveView/RecordFolder.h"
#include "LiveView/WQPTZViewController.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "OpenDisplay.h"
#include "StatusCodes.h"
#include "VRQDeviceItem.h"
#include "ViewRegistry.h"
#include "WQAlert.h"
#include "WQLog.h"

// Two locks, so readers of info never wait on lock. A start holds lock through the whole creation
// of the player, but holds infoLock only for the assignment.
struct LiveViewController::Slot {
    // Held for the whole of a stop or a start in this slot.
    std::mutex lock;
    std::unique_ptr<LivePlayer> player;   // under lock
    WQVideoDisplay *display = nullptr;    // the slot's tile; fixed for the grid's life

    // The dictionary the slot's player was started with; read by the GUI
    // thread without waiting for a start or stop in progress.
    mutable std::mutex infoLock;
    std::optional<DeviceParams> info;
};

namespace {

// Numbers become decimal text, so a port stored as the number 8000 or the text "8000" gives the
// same string. A missing key gives an empty string.
std::string TextOf(const DeviceParams &params, const char *key)
{
    auto it = params.find(key);
    if (it == params.end()) return std::string();
    if (const int64_t *n = std::get_if<int64_t>(&it->second)) return std::to_string(*n);
    return std::get<std::string>(it->second);
}

// The tag may arrive as int, int64_t or long long. Any other type, or an empty object, gives no
// tag, and the caller ignores the notification. Wider values are narrowed with a plain cast.
std::optional<int> TagOf(const std::any &object)
{
    if (const int *v = std::any_cast<int>(&object)) return *v;
    if (const int64_t *v = std::any_cast<int64_t>(&object)) return static_cast<int>(*v);
    if (const long long *v = std::any_cast<long long>(&object)) return static_cast<int>(*v);
    return std::nullopt;
}

// A snapshot counts as written only when a regular file of nonzero size exists. An empty path, a
// folder or a zero-byte file all count as failure.
bool IsFile(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Example: "/a/b.jpg" gives "b.jpg"; a path with no slash is returned whole.
std::string LastComponent(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a tile's recording has to tell: a failure (the REC marker is gone
// already), a disk that cannot keep up, a file saved where its moved folder
// went, a file lost with its removed folder (the recording goes on), a disk
// that went away (the recording ended). Each is
// a notice: a burst from many tiles joins one window. Any thread.
void ReportRecordFailure(LivePlayer &player)
{
    // Notices are taken, not peeked, so whichever caller takes one shows it. The watchdog pass and
    // the record toggle do not show the same notice twice.
    for (const WQPlayer::RecordNotice &n : player.takeRecordNotices()) {
        const QString path = QString::fromStdString(n.path);
        switch (n.kind) {
        case WQPlayer::RecordNotice::DiskTooSlow:
            WQAlert::showNotice(
                WQLocalized("The disk cannot keep up with the recording; frames are given up until it does:"), path);
            break;
        case WQPlayer::RecordNotice::FileMoved:
            WQAlert::showNotice(WQLocalized("The recording's folder was moved; the recording was saved as:"), path);
            break;
        case WQPlayer::RecordNotice::FileLost:
            WQAlert::showNotice(WQLocalized("The recording's folder was removed and the file being written with it; "
                                            "the recording goes on in a new file:"),
                                path);
            break;
        case WQPlayer::RecordNotice::DiskGone:
            WQAlert::showNotice(WQLocalized("The disk of the recording's folder went away; the recording ended, and "
                                            "what it wrote is recovered when the disk is back:"),
                                path);
            break;
        }
    }
    // The failure is checked after the notices; an empty folder means there was none.
    const std::string folder = player.takeRecordFailure();
    if (folder.empty()) return;
    WQAlert::showNotice(WQLocalized("The recording could not be written:"), QString::fromStdString(folder));
}

// Recordings whose player was let go before their file was finished: a
// failure then is told here.
void ReportUnheardRecordFailures()
{
    for (const std::string &folder : MP4RecordWriter::TakeUnheardFailures())
        WQAlert::showNotice(WQLocalized("The recording could not be written:"), QString::fromStdString(folder));
}

// A player taken out of its slot: its tile is emptied now, and it is stopped
// and released in the background, where a slow device keeps no one waiting.
void HandOff(std::unique_ptr<LivePlayer> player)
{
    // An empty slot has nothing to hand off.
    if (!player) return;
    // The tile is emptied before the player is queued, so a new player can take the tile while the
    // old one is still stopping.
    player->releaseTile();
    // ReportRecordFailure travels with the player, so its recording notices can still be shown
    // after it has left the slot.
    PlayerStopper::shared().stopAndRelease(std::move(player), ReportRecordFailure);
}

}  // namespace

LiveViewController::LiveViewController(QWidget *parent, NewDeviceManager *store) : QWidget(parent), _store(store)
{
    setObjectName("LiveViewController");
    // Each slot is allocated once and never replaced, because the mutexes it holds cannot be
    // moved.
    for (auto &slot : _players) slot = std::make_unique<Slot>();

    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _mainLayoutSplitView = new QSplitter(Qt::Horizontal, this);
    _mainLayoutSplitView->setObjectName("_mainLayoutSplitView");
    _mainLayoutSplitView->setChildrenCollapsible(false);
    _mainLayoutSplitView->setHandleWidth(1);
    outer->addWidget(_mainLayoutSplitView);

    auto *side = new QWidget(_mainLayoutSplitView);
    side->setFixedWidth(kDividerPosition);
    auto *sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    sideLayout->setSpacing(0);
    _deviceLayoutView = new QWidget(side);
    _deviceLayoutView->setObjectName("_deviceLayoutView");
    new QVBoxLayout(_deviceLayoutView);
    _deviceLayoutView->layout()->setContentsMargins(0, 0, 0, 0);
    _ptzLayoutView = new QWidget(side);
    _ptzLayoutView->setObjectName("_ptzLayoutView");
    new QVBoxLayout(_ptzLayoutView);
    _ptzLayoutView->layout()->setContentsMargins(0, 0, 0, 0);
    sideLayout->addWidget(_deviceLayoutView, 1);
    sideLayout->addWidget(_ptzLayoutView, 0);

    _displayLayoutView = new QWidget(_mainLayoutSplitView);
    _displayLayoutView->setObjectName("_displayLayoutView");
    auto *gridLayout = new QVBoxLayout(_displayLayoutView);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    // The 800×600 frame only matters until the layout sizes the grid. WQDisplayManager lays its
    // tiles out again on every resize.
    _displayManger = new WQDisplayManager(QRect(0, 0, 800, 600), _displayLayoutView);
    _displayManger->setObjectName("_displayManger");
    gridLayout->addWidget(_displayManger);
    _mainLayoutSplitView->addWidget(side);
    _mainLayoutSplitView->addWidget(_displayLayoutView);
    // Only the grid column grows with the window.
    _mainLayoutSplitView->setStretchFactor(1, 1);
    // The divider stays where it is.
    for (int i = 0; i < _mainLayoutSplitView->count(); ++i) {
        if (QSplitterHandle *h = _mainLayoutSplitView->handle(i)) h->setEnabled(false);
    }

    for (int i = 0; i < kWQMaxDisplays; ++i) {
        // Tile pointers are copied once; the grid keeps the same sixteen tiles for as long as it
        // lives.
        _players[i]->display = static_cast<WQVideoDisplay *>(_displayManger->displayAtChannel(i));
    }

    _timer = new QTimer(this);
    _timer->setObjectName("watchdog");
    // The timer is created stopped and is started by the first live start.
    connect(_timer, &QTimer::timeout, this, [this] { _getStatue(); });

    registerObservers();
    // The observers are registered before the panels are built and the stored layout is applied.
    awakeFromNib();
}

LiveViewController::~LiveViewController()
{
    // The timer stops and the observers go first, so no new background work can be queued during
    // teardown.
    _timer->stop();
    WQNotificationCenter::defaultCenter().removeObserver(this);
    // Background starts and stops first; then every player leaves its tile
    // before the tiles go, and is stopped in the background.
    reapWorkers(true);
    // Every slot is locked in order and emptied, and nothing is restarted.
    stopSlotsTogether(kWQMaxDisplays, nullptr);
}

void LiveViewController::registerObservers()
{
    auto &nc = WQNotificationCenter::defaultCenter();
    using N = WQNotification;
    nc.addObserver(WQNotificationName::WindowDidResize, this, [this](const N &) { _windowDidResize(); });
    nc.addObserver(WQNotificationName::NewDeviceStartLive, this, [this](const N &n) { onStartDeviceLive(n); });
    nc.addObserver(WQNotificationName::StopDeviceLive, this, [this](const N &n) { onStopDeviceLive(n); });
    nc.addObserver(WQNotificationName::NewPlayerStartLive, this, [this](const N &n) { onStartChannel(n); });
    nc.addObserver(WQNotificationName::StopChannelLive, this, [this](const N &n) { onStopChannel(n); });
    nc.addObserver(WQNotificationName::ChanngeScreemFull, this, [this](const N &n) { onFullScreen(n); });
    nc.addObserver(WQNotificationName::ChanngeScreemMode, this, [this](const N &n) { onDisplayMode(n); });
    nc.addObserver(WQNotificationName::CaptureImage, this, [this](const N &n) { onCapturnImage(n); });
    nc.addObserver(WQNotificationName::CaptureRecord, this, [this](const N &n) { onCapturnRecord(n); });
    nc.addObserver(WQNotificationName::PTZController, this, [this](const N &n) { onPTZControl(n); });
    nc.addObserver(WQNotificationName::ChangeShowTitle, this, [this](const N &) { _changeShowTitle(); });
    nc.addObserver(WQNotificationName::ChangePriority, this, [this](const N &) { _changePriority(); });
}

void LiveViewController::awakeFromNib()
{
    // The panel writes the layout defaults when they are missing, so it comes
    // before the layout is read.
    _ptzViewController = new WQPTZViewController(_ptzLayoutView);
    _ptzLayoutView->layout()->addWidget(_ptzViewController);

    const int layout =
        static_cast<int>(ConfigParamTool::integerForKey(WQDefaults::kDefaultSreemLayout).value_or(4));
    _displayManger->setLayout(layout);
    // reshape takes the grid's current size as the normal border before the device panel is added.
    _displayManger->reshape();

    _deviceViewController = new DeviceManagerViewController(_deviceLayoutView, _store);
    _deviceLayoutView->layout()->addWidget(_deviceViewController);

    _changeShowTitle();
}

// ---------------------------------------------------------------- slots

void LiveViewController::stopLocked(int slot)
{
    Slot &s = *_players[slot];
    {
        std::lock_guard<std::mutex> guard(s.infoLock);
        // info is cleared before the hand-off, so readers stop seeing the slot as playing at once.
        s.info.reset();
    }
    HandOff(std::move(s.player));
}

void LiveViewController::startLocked(int slot, const DeviceParams &params)
{
    Slot &s = *_players[slot];
    // A player already in the slot is not stopped and used again here (its
    // stop could take as long as its device): it goes like any stopped
    // player, and a new one takes the tile.
    HandOff(std::move(s.player));
    IUSParser *parser = nullptr;
    {
        std::lock_guard<std::mutex> guard(_factoryLock);
        // A set factory supplies this slot's parser; null leaves the player with its own.
        if (_parserFactory) parser = _parserFactory(slot);
    }
    s.player = std::make_unique<LivePlayer>(s.display, parser);
    // A priority of 0 means not smooth; any other value turns smoothing on.
    s.player->setSmooth(ConfigParamTool::priority() != 0);
    {
        std::lock_guard<std::mutex> guard(s.infoLock);
        // info is recorded before start, so readers already see the slot's parameters while the
        // start runs.
        s.info = params;
    }
    // Live view always asks for stream 1.
    s.player->start(params, 1);
}

void LiveViewController::stopSlotsTogether(int count, const DeviceParams *restart)
{
    // Locks are taken in slot order; no other code holds more than one.
    std::vector<std::unique_lock<std::mutex>> guards;
    for (int i = 0; i < count && i < kWQMaxDisplays; ++i) {
        guards.emplace_back(_players[i]->lock);
        stopLocked(i);
    }
    if (!restart) return;
    DeviceParams params = *restart;
    for (int i = 0; i < count && i < kWQMaxDisplays; ++i) {
        // Tile i gets channel i: a 4-channel device in layout 9 plays channels 0–3 in tiles 0–3.
        params[kChannelNumber] = int64_t(i);
        startLocked(i, params);
    }
}

void LiveViewController::_startPlayerAtIndex(int slot, const DeviceParams &params)
{
    if (slot < 0 || slot >= kWQMaxDisplays) return;
    std::lock_guard<std::mutex> guard(_players[slot]->lock);
    startLocked(slot, params);
}

void LiveViewController::_stopPlayerAtIndex(int slot)
{
    if (slot < 0 || slot >= kWQMaxDisplays) return;
    std::lock_guard<std::mutex> guard(_players[slot]->lock);
    stopLocked(slot);
}

void LiveViewController::_startNewDevice(const DeviceParams &params)
{
    // n is the smaller of the layout and the channel count, clamped to 0..16. For example, layout
    // 9 with 4 channels gives 4, and a device without a channel count gives 0, so nothing starts.
    const int64_t channels = ParamInt(params, kMaxChannelNumber).value_or(0);
    const int n = static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(_displayManger->layout(), channels), 0,
                                                      kWQMaxDisplays));
    if (n == 0) return;
    // The watchdog counts are reset, so earlier failures of these tiles do not restart the new
    // players.
    for (int i = 0; i < n; ++i) _watchdog.clear(i);
    // Channel i in tile i; the tiles' old players are stopped together first.
    stopSlotsTogether(n, &params);
}

void LiveViewController::_startChannel(int slot, const DeviceParams &params)
{
    if (slot < 0 || slot >= kWQMaxDisplays) return;
    std::lock_guard<std::mutex> guard(_players[slot]->lock);
    // Stop and start happen under one hold of the lock, so no other start can take the slot
    // between them.
    stopLocked(slot);
    startLocked(slot, params);
}

void LiveViewController::_stopDeviceLive(const std::optional<DeviceParams> &params)
{
    // No parameters means every slot stops, on this thread.
    if (!params) {
        for (int i = 0; i < kWQMaxDisplays; ++i) _watchdog.clear(i);
        stopSlotsTogether(kWQMaxDisplays, nullptr);
        return;
    }
    // Every slot: a tile started while a larger layout was shown may still
    // play, unseen, after a switch to a smaller one.
    const VRQDeviceItem device(*params);
    for (int i = 0; i < kWQMaxDisplays; ++i) {
        const std::optional<DeviceParams> info = slotInformation(i);
        // Slots are matched by device through VRQDeviceItem, whatever channel they play.
        if (!info || !VRQDeviceItem(*info).isEqualTo(device)) continue;
        _watchdog.clear(i);
        // Each matching slot stops on its own worker thread, so this loop returns at once.
        runInBackground([this, i] { _stopLiveWithIndex(i); });
    }
}

void LiveViewController::_stopLiveWithIndex(int slot) { _stopPlayerAtIndex(slot); }

// ---------------------------------------------------------------- watchdog

void LiveViewController::_startGetSTatue()
{
    // QTimer::start on a running timer restarts its period, so an active timer is left alone.
    if (_timer->isActive()) return;
    _timer->start(_timerPeriodMs);
}

void LiveViewController::_getStatue()
{
    // Failures of recordings whose players are already gone are shown at the start of each pass.
    ReportUnheardRecordFailures();
    for (int i = 0; i < kWQMaxDisplays; ++i) {
        Slot &s = *_players[i];
        // A slot being started or stopped in the background is not polled:
        // waiting for it would freeze the screen.
        std::unique_lock<std::mutex> guard(s.lock, std::try_to_lock);
        if (!guard.owns_lock() || !s.player) continue;
        ReportRecordFailure(*s.player);
        const int status = s.player->status();
        // A slot is restarted only when poll answers true for its latest status.
        if (!_watchdog.poll(i, status)) continue;
        WQLog("%d,times %d", i, _watchdog.threshold());
        std::optional<DeviceParams> info;
        {
            std::lock_guard<std::mutex> infoGuard(s.infoLock);
            info = s.info;
        }
        // A recording the user started goes on after the restart, in a new
        // file: the old one is finished here, with what it holds.
        const bool recording = s.player->bLocalRecing();
        // The recording's folder is kept, so the new player records into the same place.
        const std::string folder = recording ? s.player->stopRecordToPath() : std::string();
        stopLocked(i);
        // Without saved parameters there is nothing to restart with, so the slot stays empty.
        if (!info) continue;
        startLocked(i, *info);
        if (recording) {
            // The resumed recording takes the current maximum length from the settings.
            s.player->setMaxRecordTime(ConfigParamTool::maxSecondRecord());
            s.player->startRecordToPath(folder);
            ReportRecordFailure(*s.player);
        }
    }
    // Counts finished passes, including passes that skipped every slot.
    ++_watchdogPasses;
}

bool LiveViewController::watchdogRunning() const { return _timer->isActive(); }

void LiveViewController::setWatchdogPeriod(int milliseconds)
{
    // Zero or negative periods become 1 ms. A running timer takes the new period at once.
    _timerPeriodMs = milliseconds > 0 ? milliseconds : 1;
    if (_timer->isActive()) _timer->start(_timerPeriodMs);
}

void LiveViewController::setWatchdogThreshold(int polls) { _watchdog.setThreshold(polls); }

// ---------------------------------------------------------------- settings

void LiveViewController::_changePriority()
{
    const bool smooth = ConfigParamTool::priority() != 0;
    for (auto &s : _players) {
        std::unique_lock<std::mutex> guard(s->lock, std::try_to_lock);
        // A slot being started reads the priority itself.
        if (guard.owns_lock() && s->player) s->player->setSmooth(smooth);
    }
}

void LiveViewController::_changeShowTitle()
{
    const bool show = ConfigParamTool::isShowTitle();
    // Every tile gets the setting, shown or not, so tiles on other pages match.
    for (int i = 0; i < kWQMaxDisplays; ++i) _displayManger->displayAtChannel(i)->setShowTitle(show);
}

void LiveViewController::_windowDidResize()
{
    // The side panel keeps kDividerPosition; the grid gets the rest, never a negative width.
    _mainLayoutSplitView->setSizes({kDividerPosition, std::max(0, _mainLayoutSplitView->width() - kDividerPosition)});
    _displayManger->reshape();
}

// ---------------------------------------------------------------- handlers

int LiveViewController::selectedSlot() const { return _displayManger->currentSelected(); }

void LiveViewController::onPTZControl(const WQNotification &notification)
{
    if (!notification.userInfo) return;
    const int command = static_cast<int>(ParamInt(*notification.userInfo, kPTZCmd).value_or(0));
    const int data = static_cast<int>(ParamInt(*notification.userInfo, kPTZData).value_or(0));
    // Acts on the selected tile. A slot busy starting or stopping drops the command rather than
    // block the GUI thread.
    Slot &s = *_players[selectedSlot()];
    std::unique_lock<std::mutex> guard(s.lock, std::try_to_lock);
    if (guard.owns_lock() && s.player) s.player->ptzControlEXWithCmd(command, data);
}

void LiveViewController::onCapturnRecord(const WQNotification &)
{
    Slot &s = *_players[selectedSlot()];
    std::unique_lock<std::mutex> guard(s.lock, std::try_to_lock);
    if (!guard.owns_lock() || !s.player) return;
    LivePlayer &player = *s.player;
    // The record command toggles: during a recording, or on any tile not playing, it stops
    // recording instead of starting one.
    if (player.bLocalRecing() || player.status() != Statue_PLAYING) {
        player.stopRecordToPath();
        ReportRecordFailure(player);
        return;
    }
    std::optional<DeviceParams> info;
    {
        std::lock_guard<std::mutex> infoGuard(s.infoLock);
        info = s.info;
    }
    const DeviceParams params = info.value_or(DeviceParams());
    // The address is what the user typed: the folder name is made safe so
    // that it stays inside the record folder.
    const std::string folder =
        WQDeviceRecordFolder(FilePathManager::videoFolderPath(), TextOf(params, kAddress), TextOf(params, kPort));
    player.setMaxRecordTime(ConfigParamTool::maxSecondRecord());
    player.startRecordToPath(folder);
    ReportRecordFailure(player);
}

void LiveViewController::onCapturnImage(const WQNotification &)
{
    std::string path;
    {
        Slot &s = *_players[selectedSlot()];
        std::unique_lock<std::mutex> guard(s.lock, std::try_to_lock);
        // No snapshot, and no alert, unless the selected slot is free and playing.
        if (!guard.owns_lock() || !s.player || s.player->status() != Statue_PLAYING) return;
        // The path is taken under the slot lock, which is released before the alert, so the slot
        // is not held while the alert is up.
        path = s.player->savePhotosToPath(FilePathManager::imageFolderPath());
    }
    // Announce only a file that was written.
    WQAlertRequest request;
    request.buttons = QStringList{QStringLiteral("OK")};
    if (IsFile(path)) {
        request.messageText = QStringLiteral("Image save");
        request.informativeText = QString::fromStdString(LastComponent(path));
        request.style = WQAlertRequest::Informational;
    } else {
        request.messageText = QStringLiteral("Image save failed");
        // On failure the alert names the folder, since there is no file to name.
        request.informativeText = QString::fromStdString(FilePathManager::imageFolderPath());
        request.style = WQAlertRequest::Warning;
    }
    WQAlert::run(request, this);
}

void LiveViewController::onFullScreen(const WQNotification &)
{
    _bFullScreen = !_bFullScreen;
    _displayManger->fullScreen(_bFullScreen);
}

void LiveViewController::onDisplayMode(const WQNotification &notification)
{
    const std::optional<int> tag = TagOf(notification.object);
    if (!tag) return;
    // Tag -1 stands for full screen instead of a layout.
    if (*tag == -1) {
        onFullScreen(notification);
        return;
    }
    _displayManger->setLayout(*tag);
}

void LiveViewController::onStartDeviceLive(const WQNotification &notification)
{
    // Any device start also starts the watchdog when it is not running.
    _startGetSTatue();
    // The device start runs on the GUI thread, unlike a channel start.
    if (notification.userInfo) _startNewDevice(*notification.userInfo);
}

void LiveViewController::onStopDeviceLive(const WQNotification &notification)
{
    _stopDeviceLive(notification.userInfo);
}

void LiveViewController::onStartChannel(const WQNotification &notification)
{
    if (!notification.userInfo) return;
    _startGetSTatue();
    // The grid is read here, on the GUI thread, before the work moves off it.
    const int slot = selectedSlot();
    _watchdog.clear(slot);
    const DeviceParams params = *notification.userInfo;
    // The parameters are copied into the task, so the notification need not outlive it.
    runInBackground([this, slot, params] { _startChannel(slot, params); });
}

void LiveViewController::onStopChannel(const WQNotification &notification)
{
    if (!notification.userInfo) return;
    const VRQDeviceItem device(*notification.userInfo);
    const std::optional<int64_t> channel = ParamInt(*notification.userInfo, kChannelNumber);
    // Every slot, as for a device stop.
    for (int i = 0; i < kWQMaxDisplays; ++i) {
        const std::optional<DeviceParams> info = slotInformation(i);
        if (!info || !VRQDeviceItem(*info).isEqualTo(device)) continue;
        // Both the device and the channel must match. A notification without a channel matches
        // only slots whose info has none either.
        if (ParamInt(*info, kChannelNumber) != channel) continue;
        _watchdog.clear(i);
        // These stops run inline, one slot at a time, unlike the background stops of a device
        // stop.
        _stopPlayerAtIndex(i);
    }
}

// ---------------------------------------------------------------- background work

void LiveViewController::runInBackground(std::function<void()> body)
{
    // Finished workers are joined first, so the list does not grow without bound.
    reapWorkers(false);
    // done is shared with the thread, so reapWorkers can see that it ended without joining it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> guard(_workerLock);
    // Counted before the thread exists, so waitForBackgroundWork cannot see zero while the task is
    // still pending.
    ++_workersRunning;
    _workers.push_back(Worker{std::thread([this, body = std::move(body), done] {
                                  body();
                                  // The decrement, the flag and the notification all happen under
                                  // _workerLock, matching the predicate wait in
                                  // waitForBackgroundWork.
                                  std::lock_guard<std::mutex> g(_workerLock);
                                  --_workersRunning;
                                  done->store(true);
                                  _workerIdle.notify_all();
                              }),
                              done});
}

void LiveViewController::reapWorkers(bool all)
{
    // Threads are moved out under the lock and joined after it is released. A finishing thread
    // takes _workerLock itself, so joining while holding it would block.
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> guard(_workerLock);
        for (auto it = _workers.begin(); it != _workers.end();) {
            // With all set, running workers are taken too and waited for; the destructor passes
            // true.
            if (all || it->done->load()) {
                finished.splice(finished.end(), _workers, it++);
            } else {
                ++it;
            }
        }
    }
    for (Worker &w : finished) w.thread.join();
}

bool LiveViewController::waitForBackgroundWork(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(_workerLock);
    // True when every background task ended within timeoutMs, false on timeout.
    return _workerIdle.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return _workersRunning == 0; });
}

// ---------------------------------------------------------------- test access

void LiveViewController::setParserFactory(ParserFactory factory)
{
    std::lock_guard<std::mutex> guard(_factoryLock);
    _parserFactory = std::move(factory);
}

// A slot counts as having a player when it holds saved parameters.
bool LiveViewController::hasPlayer(int slot) const { return slotInformation(slot).has_value(); }

std::optional<DeviceParams> LiveViewController::slotInformation(int slot) const
{
    if (slot < 0 || slot >= kWQMaxDisplays) return std::nullopt;
    std::lock_guard<std::mutex> guard(_players[slot]->infoLock);
    return _players[slot]->info;
}

bool LiveViewController::withPlayer(int slot, const std::function<void(LivePlayer &)> &body)
{
    if (slot < 0 || slot >= kWQMaxDisplays) return false;
    // Waits on the slot lock, unlike the GUI handlers, which only try it.
    std::lock_guard<std::mutex> guard(_players[slot]->lock);
    if (!_players[slot]->player) return false;
    body(*_players[slot]->player);
    return true;
}

// ---------------------------------------------------------------- registration

void RegisterLiveViews(ViewRegistry &registry)
{
    // Registered under its class name; each request builds a controller under the context's
    // parent.
    registry.registerFactory("LiveViewController",
                             [](const WQViewContext &context) { return new LiveViewController(context.parent); });
}
