#pragma once
// The Playback screen: the remote record search on the left, four playback
// panes (grid tiles 0 to 3, layout 4) on the right, and under them a time
// slider with two time labels and Play, Pause and Stop for the selected pane.
//
// Each pane plays one recording through its own WQPlayer of protocol type 4;
// a recording chosen in the search ("StartRemoteRecordNotificaiton") starts
// in the selected pane, the other panes play on. The slider shows the
// selected pane's position in seconds on one axis from the midnight before
// the recording's start, so a recording that runs past midnight goes on past
// 86400; the labels show times of day. Releasing the slider seeks once.
//
// Threads: position reports come on the players' threads. They read only
// copies the GUI thread keeps (which player is in which pane, the selected
// pane, each pane's axis) and hand every control update to the GUI thread
// without waiting. Everything else runs on the GUI thread.
#include <QString>
#include <array>
#include <atomic>
#include <functional>
#include <memory>

#include "BaseViewController.h"
#include "LiveView/DisplayManager.h"
#include "MediaRecords.h"
#include "WQPlayerDelegate.h"

class IUSParser;
class NewDeviceManager;
class QLabel;
class QPushButton;
class QSplitter;
class QTimer;
class WQPlayer;
class WQSlider;
class WQVodViewController;

class PlaybackViewController : public BaseViewController, public WQPlayerDelegate, public DisplayManagerDelegate {
public:
    static constexpr int kPanes = 4;
    static constexpr int kDividerPosition = 280;

    // store: the device store the search view lists (null: the application's).
    explicit PlaybackViewController(QWidget *parent = nullptr, NewDeviceManager *store = nullptr);
    ~PlaybackViewController() override;

    void awakeFromNib();
    void _startPlaybackNotification(const WQNotification &notification);
    void onPlay();
    void onPause();
    void onStop();
    void onSeek();
    // Player thread.
    void playerFeedbackStatusPts(WQPlayer *player, int status, uint32_t pts) override;
    // Grid (GUI thread).
    void selectChangeFrom(int previous, int current) override;
    void setcontrolValue(int pane);
    void setValue(int pane);
    void _timeSliderSeekStart() { _bUserSeeking = true; }
    void _timeSliderSeekEnd() { _bUserSeeking = false; }
    void _startGetSTatue();
    void _getStatue();

    static int time2Second(const _DateTime &time);
    // "HH:MM:SS" of a second of the day (of the axis: past 86400 is the next day).
    static QString stringFromSecond(int seconds);
    static QString stringFromTime(const _DateTime &time);
    // The recording's place on the slider's axis: its start's second of the
    // day, and its end's, 86400 later when the end falls on the next day.
    static int axisStart(const _VideoFileInfo &file);
    static int axisEnd(const _VideoFileInfo &file);

    // ---- for tests and tools
    using ParserFactory = std::function<IUSParser *(int pane)>;
    void setParserFactory(ParserFactory factory) { _parserFactory = std::move(factory); }
    void setStatusPollPeriod(int milliseconds);
    WQPlayer *player(int pane) const;
    int curPTS(int pane) const { return pane >= 0 && pane < kPanes ? _curPTS[pane].load() : 0; }
    WQDisplayManager *displayView() const { return _displayView; }
    WQVodViewController *searchViewController() const { return _searchViewController; }
    WQSlider *timeSlider() const { return _timeSlider; }
    QLabel *startTimeLabel() const { return _startTimeLabel; }
    QLabel *endTimeLabel() const { return _endTimeLabel; }
    bool statusTimerRunning() const;

protected:
    void _windowDidResize(const WQNotification &notification) override;

private:
    int selectedPane() const;
    void releasePane(int pane);

    WQVodViewController *_searchViewController = nullptr;
    QSplitter *_splitView = nullptr;
    QWidget *_searchView = nullptr;
    WQDisplayManager *_displayView = nullptr;
    std::array<std::unique_ptr<WQPlayer>, kPanes> _players;
    std::array<_VideoFileInfo, kPanes> _files{};
    std::array<std::atomic<int32_t>, kPanes> _curPTS{};
    WQSlider *_timeSlider = nullptr;
    QLabel *_startTimeLabel = nullptr;
    QLabel *_endTimeLabel = nullptr;
    QPushButton *_playButton = nullptr;
    QPushButton *_pauseButton = nullptr;
    QPushButton *_stopButton = nullptr;
    QTimer *_timer = nullptr;
    int _timerPeriodMs = 500;
    std::atomic<bool> _bUserSeeking{false};

    // Copies the players' threads read.
    std::array<std::atomic<WQPlayer *>, kPanes> _paneOf{};
    std::array<std::atomic<int32_t>, kPanes> _axisStart{};
    std::array<std::atomic<bool>, kPanes> _crossesMidnight{};
    std::atomic<int> _selected{0};

    NewDeviceManager *_store = nullptr;
    ParserFactory _parserFactory;
    uint64_t _startObserver = 0;
};
