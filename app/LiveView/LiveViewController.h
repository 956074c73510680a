#pragma once
// The live screen of the device-list editions: the device list and the PTZ
// and layout panel on one side, the video grid on the other. It owns up to
// sixteen live players, one per grid tile, and reacts only to the
// application's notifications: start a device's channels, start one channel
// in the selected tile, stop a device or a channel, PTZ, snapshot, local
// recording, layout, full screen, and the show-title and priority settings.
//
// A repeating watchdog (0.5 s) polls every player's status and restarts a
// tile whose polls keep reading a failure a new connection can mend.
//
// Threads: widgets, the watchdog and every notification handler run on the
// GUI thread. Starting one channel and stopping a device's tiles run in
// short background threads; the grid is read on the GUI thread before such a
// thread starts. No stop waits for a player: a player taken out of its slot
// leaves its tile at once (the tile is emptied) and is stopped and released
// by the process-wide PlayerStopper. Each slot has a lock that is held for
// the whole of a slot's take-and-clear or start, so the two never interleave
// on one slot; the GUI thread only tries that lock where waiting would be
// for an action that would do nothing anyway (a busy tile is not playing).
#include <QPointer>
#include <QWidget>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "DeviceParams.h"
#include "LiveView/LiveWatchdog.h"

class DeviceManagerViewController;
class IUSParser;
class LivePlayer;
class NewDeviceManager;
class QSplitter;
class QTimer;
class WQDisplayManager;
class WQPTZViewController;
struct WQNotification;

class LiveViewController : public QWidget {
public:
    // store: the device store the device list shows (null: the application's).
    explicit LiveViewController(QWidget *parent = nullptr, NewDeviceManager *store = nullptr);
    ~LiveViewController() override;

    // Builds the screen: PTZ panel, grid layout from the defaults, device list.
    void awakeFromNib();

    // (Re)starts live video in a slot with a parameter dictionary.
    void _startPlayerAtIndex(int slot, const DeviceParams &params);
    // Empties the slot and its tile; its player is stopped and released in
    // the background.
    void _stopPlayerAtIndex(int slot);
    // Starts a device's channels in tiles 0 onward (as many as the layout
    // shows and the device has).
    void _startNewDevice(const DeviceParams &params);
    // Background body: stops the slot and starts the dictionary's channel there.
    void _startChannel(int slot, const DeviceParams &params);
    // Stops the tiles of a device, or every tile without a dictionary.
    void _stopDeviceLive(const std::optional<DeviceParams> &params);
    // Background body of a device stop.
    void _stopLiveWithIndex(int slot);
    // Starts the watchdog once.
    void _startGetSTatue();
    // One watchdog pass.
    void _getStatue();
    void _changePriority();
    void _changeShowTitle();
    void _windowDidResize();

    // Notification handlers.
    void onPTZControl(const WQNotification &notification);
    void onCapturnRecord(const WQNotification &notification);
    void onCapturnImage(const WQNotification &notification);
    void onFullScreen(const WQNotification &notification);
    void onDisplayMode(const WQNotification &notification);
    void onStartDeviceLive(const WQNotification &notification);
    void onStopDeviceLive(const WQNotification &notification);
    void onStartChannel(const WQNotification &notification);
    void onStopChannel(const WQNotification &notification);

    // The split view keeps its divider here.
    static constexpr int kDividerPosition = 280;

    WQDisplayManager *displayManager() const { return _displayManger; }
    WQPTZViewController *ptzViewController() const { return _ptzViewController; }
    DeviceManagerViewController *deviceViewController() const { return _deviceViewController; }

    // ---- for tests and tools
    // Watchdog period (500 ms) and the number of failing polls before a
    // restart (21). Set before the first start.
    void setWatchdogPeriod(int milliseconds);
    void setWatchdogThreshold(int polls);
    const LiveWatchdog &watchdog() const { return _watchdog; }
    bool watchdogRunning() const;
    // Watchdog passes so far: lets a test wait for passes instead of time.
    int watchdogPasses() const { return _watchdogPasses.load(); }
    // Where the players' parsers come from (default: the protocol's own).
    using ParserFactory = std::function<IUSParser *(int slot)>;
    void setParserFactory(ParserFactory factory);
    // Whether a slot holds a player, and the dictionary it was started with.
    bool hasPlayer(int slot) const;
    std::optional<DeviceParams> slotInformation(int slot) const;
    // Runs a function on a slot's player under the slot lock (no-op when
    // empty); returns false when the slot is empty.
    bool withPlayer(int slot, const std::function<void(LivePlayer &)> &body);
    // Waits until no background start or stop runs (false on timeout).
    bool waitForBackgroundWork(int timeoutMs);

private:
    struct Slot;
    void registerObservers();
    // Caller holds the slot's lock.
    void stopLocked(int slot);
    void startLocked(int slot, const DeviceParams &params);
    // Stops slots 0 to count - 1 together; then, with a dictionary, starts
    // channel i of it in slot i. Holds those slots' locks throughout.
    void stopSlotsTogether(int count, const DeviceParams *restart);
    void runInBackground(std::function<void()> body);
    void reapWorkers(bool all);
    int selectedSlot() const;

    QSplitter *_mainLayoutSplitView = nullptr;
    QWidget *_deviceLayoutView = nullptr;
    DeviceManagerViewController *_deviceViewController = nullptr;
    QWidget *_ptzLayoutView = nullptr;
    WQPTZViewController *_ptzViewController = nullptr;
    WQDisplayManager *_displayManger = nullptr;
    QWidget *_displayLayoutView = nullptr;
    bool _bFullScreen = false;
    std::array<std::unique_ptr<Slot>, kWQMaxDisplays> _players;
    LiveWatchdog _watchdog;
    QTimer *_timer = nullptr;
    int _timerPeriodMs = 500;
    std::atomic<int> _watchdogPasses{0};
    NewDeviceManager *_store = nullptr;

    mutable std::mutex _factoryLock;
    ParserFactory _parserFactory;

    // Background start and stop threads: joined when done and at destruction.
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex _workerLock;
    std::condition_variable _workerIdle;
    std::list<Worker> _workers;
    int _workersRunning = 0;
};
