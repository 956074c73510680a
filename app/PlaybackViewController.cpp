/*
 * Builds the playback screen: a search column, a grid of kPanes display tiles, and a time slider
 * with play, pause and stop buttons. A StartRemoteRecord notification carrying a _VideoFileInfo
 * and user info starts a WQPlayer on the selected pane and records that file's time axis. The
 * player's position reports are mapped onto that axis, in seconds of the day, running past 86400
 * for recordings that cross midnight. setcontrolValue then queues the slider and label update onto
 * the widget's thread. A timer polls every player's status, and the buttons and the slider act
 * only on the selected pane.
 */
#include "PlaybackViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "DeviceParams.h"
#include "Localization.h"
#include "Notifications.h"
#include "OpenDisplay.h"
#include "StatusCodes.h"
#include "WQLog.h"
#include "WQPlayer.h"
#include "WQSlider.h"
#include "WQVodViewController.h"

namespace {
// Seconds in a day; axis values run from axisStart to below twice this.
constexpr int kDay = 86400;

// Orders two dates (the time of day left out).
int DateKey(const _DateTime &t) { return (int(t.year) * 13 + t.month) * 32 + t.day; }
}  // namespace

PlaybackViewController::PlaybackViewController(QWidget *parent, NewDeviceManager *store)
    : BaseViewController(parent), _store(store) {
    setObjectName("PlaybackViewController");
    for (int i = 0; i < kPanes; ++i) {
        _curPTS[i] = 0;
        _paneOf[i] = nullptr;
        _axisStart[i] = 0;
        _crossesMidnight[i] = false;
    }
    // Registered with this as owner; the destructor removes it by id.
    _startObserver = WQNotificationCenter::defaultCenter().addObserver(
        WQNotificationName::StartRemoteRecord, this,
        [this](const WQNotification &n) { _startPlaybackNotification(n); });

    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _splitView = new QSplitter(Qt::Horizontal, this);
    _splitView->setObjectName("_splitView");
    _splitView->setChildrenCollapsible(false);
    _splitView->setHandleWidth(1);
    outer->addWidget(_splitView);

    _searchView = new QWidget(_splitView);
    _searchView->setObjectName("_searchView");
    _searchView->setFixedWidth(kDividerPosition);
    new QVBoxLayout(_searchView);
    _searchView->layout()->setContentsMargins(0, 0, 0, 0);

    auto *right = new QWidget(_splitView);
    auto *rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(2);
    _displayView = new WQDisplayManager(QRect(0, 0, 800, 600), right);
    _displayView->setObjectName("_displayView");
    rightLayout->addWidget(_displayView, 1);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(4, 2, 4, 4);
    _startTimeLabel = new QLabel("00:00:00", right);
    _startTimeLabel->setObjectName("_startTimeLabel");
    _timeSlider = new WQSlider(right);
    _timeSlider->setObjectName("_timeSlider");
    _endTimeLabel = new QLabel("00:00:00", right);
    _endTimeLabel->setObjectName("_endTimeLabel");
    _playButton = new QPushButton(WQLocalized("Play"), right);
    _playButton->setObjectName("_playButton");
    _pauseButton = new QPushButton(WQLocalized("Pause"), right);
    _pauseButton->setObjectName("_pauseButton");
    _stopButton = new QPushButton(WQLocalized("Stop"), right);
    _stopButton->setObjectName("_stopButton");
    bar->addWidget(_startTimeLabel);
    bar->addWidget(_timeSlider, 1);
    bar->addWidget(_endTimeLabel);
    bar->addWidget(_playButton);
    bar->addWidget(_pauseButton);
    bar->addWidget(_stopButton);
    rightLayout->addLayout(bar);

    _splitView->addWidget(_searchView);
    _splitView->addWidget(right);
    _splitView->setStretchFactor(1, 1);
    // Disabling the handles keeps the user from dragging the divider, so the split changes only
    // through _windowDidResize.
    for (int i = 0; i < _splitView->count(); ++i) {
        if (QSplitterHandle *h = _splitView->handle(i)) h->setEnabled(false);
    }

    connect(_playButton, &QPushButton::clicked, this, [this] { onPlay(); });
    connect(_pauseButton, &QPushButton::clicked, this, [this] { onPause(); });
    connect(_stopButton, &QPushButton::clicked, this, [this] { onStop(); });

    // Created stopped; _startGetSTatue starts it once a playback begins.
    _timer = new QTimer(this);
    _timer->setObjectName("statusTimer");
    connect(_timer, &QTimer::timeout, this, [this] { _getStatue(); });

    // Runs last, because it needs the search column's layout, the grid and the slider built above.
    awakeFromNib();
}

PlaybackViewController::~PlaybackViewController() {
    _timer->stop();
    // The observer is removed before the panes are released: removeObserver waits for a callback
    // running on another thread, so no player can start during teardown.
    WQNotificationCenter::defaultCenter().removeObserver(_startObserver);
    // The players draw into the grid's tiles and report here: they end first.
    for (int i = 0; i < kPanes; ++i) releasePane(i);
}

void PlaybackViewController::awakeFromNib() {
    _searchViewController = new WQVodViewController(_searchView, _store);
    _searchView->layout()->addWidget(_searchViewController);
    // The grid gets its tiles before the selection is read and cached.
    _displayView->setLayout(kPanes);
    _displayView->setDelegate(this);
    // Cached so that position reports can check the selected pane without asking the grid.
    _selected = _displayView->currentSelected();
    _timeSlider->setTouchDownAction([this] { _timeSliderSeekStart(); });
    _timeSlider->setTouchUpAction([this] { _timeSliderSeekEnd(); });
    // One seek per release of the slider.
    _timeSlider->setAction([this] { onSeek(); });
}

void PlaybackViewController::_windowDidResize(const WQNotification &) {
    // The left side keeps kDividerPosition and the right gets the rest, clamped at 0 when the
    // splitter is narrower than the divider.
    _splitView->setSizes({kDividerPosition, std::max(0, _splitView->width() - kDividerPosition)});
    _displayView->reshape();
}

// ---------------------------------------------------------------- panes

int PlaybackViewController::selectedPane() const {
    const int pane = _displayView->currentSelected();
    // Returns -1 for no selection or an out-of-range index; every caller then does nothing.
    return pane >= 0 && pane < kPanes ? pane : -1;
}

WQPlayer *PlaybackViewController::player(int pane) const {
    return pane >= 0 && pane < kPanes ? _players[pane].get() : nullptr;
}

// Stops a pane's player (whatever its status: a start still under way is
// ended too) and releases it. Its record and position stay.
void PlaybackViewController::releasePane(int pane) {
    // An empty pane is left as it is. _files, _axisStart and _curPTS are never touched here, so
    // the slider can still show the last file.
    if (!_players[pane]) return;
    _players[pane]->stop();
    // _paneOf is cleared before the player is destroyed, so a late report from it no longer
    // matches the pane.
    _paneOf[pane] = nullptr;
    _players[pane].reset();
}

void PlaybackViewController::_startPlaybackNotification(const WQNotification &notification) {
    // The pointer form of any_cast yields null when the object is not a _VideoFileInfo; both it
    // and the user info are required.
    const _VideoFileInfo *boxed = std::any_cast<_VideoFileInfo>(&notification.object);
    if (!boxed || !notification.userInfo) return;
    const int i = selectedPane();
    if (i < 0) return;
    releasePane(i);

    _VideoFileInfo file = *boxed;
    // The stored copy keeps no file-name pointer into the poster's data.
    file.pFileName = nullptr;
    _files[i] = file;
    _axisStart[i] = axisStart(file);
    // Example: StartTime 23:30:00 (84600) and EndTime 00:30:00, undated, give axisEnd 1800 + 86400
    // = 88200, which is at least 86400, so the pane crosses midnight.
    _crossesMidnight[i] = axisEnd(file) >= kDay;
    _curPTS[i] = axisStart(file);
    // Queued before the player exists, so the slider shows the file's start at once.
    setcontrolValue(i);

    // When no factory is set, or it returns null, the player is built without a parser.
    IUSParser *parser = _parserFactory ? _parserFactory(i) : nullptr;
    auto player = parser ? std::make_unique<WQPlayer>(4, parser) : std::make_unique<WQPlayer>(4);
    player->setDelegate(this);
    player->setOpenDisplay(_displayView->displayAtChannel(i));
    _paneOf[i] = player.get();
    _players[i] = std::move(player);
    _players[i]->play(WQParams(*notification.userInfo), file);
    // Starts the poll only if it is not already running.
    _startGetSTatue();
}

void PlaybackViewController::onPlay() {
    const int i = selectedPane();
    // Resumes only from the paused state; any other status is ignored, and so is a pane with no
    // player.
    if (i >= 0 && _players[i] && _players[i]->status() == Statue_PAUSE) _players[i]->resume();
}

void PlaybackViewController::onPause() {
    const int i = selectedPane();
    if (i >= 0 && _players[i] && _players[i]->status() == Statue_PLAYING) _players[i]->pause();
}

void PlaybackViewController::onStop() {
    const int i = selectedPane();
    if (i >= 0) releasePane(i);
}

void PlaybackViewController::onSeek() {
    const int i = selectedPane();
    if (i < 0 || !_players[i]) return;
    // The device is given a time of day; it places it inside the recording,
    // on the next day for the part past midnight.
    const int s = ((_timeSlider->value() % kDay) + kDay) % kDay;
    const _DateTime time{0, 0, 0, uint8_t(s / 3600), uint8_t(s % 3600 / 60), uint8_t(s % 60), 0};
    _players[i]->seek(time);
}

// ---------------------------------------------------------------- position

void PlaybackViewController::playerFeedbackStatusPts(WQPlayer *player, int, uint32_t pts) {
    const int pane = _selected.load();
    // Only the selected pane's own player moves the slider; reports from other panes, or from a
    // released player, are dropped without updating _curPTS.
    if (pane < 0 || pane >= kPanes || _paneOf[pane].load() != player) return;
    // Reports are times of day; after midnight they lie on the axis past 86400.
    int s = int(pts / 1000 % kDay);
    // Example: axisStart 84600 and pts 600000 give s = 600, which is below the start, so s =
    // 87000.
    if (_crossesMidnight[pane] && s < _axisStart[pane]) s += kDay;
    // An unchanged second queues no update.
    if (s == _curPTS[pane]) return;
    WQLog("_bUserSeeking %d", _bUserSeeking.load() ? 1 : 0);
    WQLog("===========================================:%ld", long(pts));
    _curPTS[pane] = s;
    setcontrolValue(pane);
}

void PlaybackViewController::selectChangeFrom(int previous, int current) {
    WQLog("select index %d from %d", current, previous);
    // The new pane's file and position are shown. For -1, setValue ignores the queued call.
    _selected = current;
    setcontrolValue(current);
}

void PlaybackViewController::setcontrolValue(int pane) {
    // While _bUserSeeking is set, updates are dropped rather than deferred; the slider moves again
    // with the next report after it clears.
    if (_bUserSeeking) return;
    // Queued to this object's thread, so callers on any thread can use it; pane is captured by
    // value.
    QMetaObject::invokeMethod(this, [this, pane] { setValue(pane); }, Qt::QueuedConnection);
}

void PlaybackViewController::setValue(int pane) {
    if (pane < 0 || pane >= kPanes) return;
    const _VideoFileInfo &file = _files[pane];
    // The range comes from the pane's stored record, even for a pane that never played.
    _timeSlider->setRange(axisStart(file), axisEnd(file));
    _timeSlider->setValue(_curPTS[pane]);
    _startTimeLabel->setText(stringFromSecond(_curPTS[pane]));
    _endTimeLabel->setText(stringFromTime(file.EndTime));
}

// ---------------------------------------------------------------- status poll

void PlaybackViewController::_startGetSTatue() {
    if (!_timer->isActive()) _timer->start(_timerPeriodMs);
}

void PlaybackViewController::_getStatue() {
    // The values are not used: each poll shows a changed status on its pane.
    for (auto &player : _players)
        if (player) player->status();
}

void PlaybackViewController::setStatusPollPeriod(int milliseconds) {
    // The period is at least 1 ms; a running timer is restarted with the new period.
    _timerPeriodMs = std::max(1, milliseconds);
    if (_timer->isActive()) _timer->start(_timerPeriodMs);
}

bool PlaybackViewController::statusTimerRunning() const { return _timer->isActive(); }

// ---------------------------------------------------------------- times

int PlaybackViewController::time2Second(const _DateTime &t) { return t.hour * 3600 + t.minute * 60 + t.second; }

QString PlaybackViewController::stringFromSecond(int s) {
    // Wraps into [0, 86400): for example, 87000 becomes 600, which shows as 00:10:00.
    s = ((s % kDay) + kDay) % kDay;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", s / 3600, s % 3600 / 60, s % 60);
    return QString::fromLatin1(text);
}

QString PlaybackViewController::stringFromTime(const _DateTime &t) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    return QString::fromLatin1(text);
}

int PlaybackViewController::axisStart(const _VideoFileInfo &file) { return time2Second(file.StartTime); }

// A later date counts as one day later even when it is several days later.
int PlaybackViewController::axisEnd(const _VideoFileInfo &file) {
    const int start = time2Second(file.StartTime), end = time2Second(file.EndTime);
    // The dates are compared only when both years are nonzero. Otherwise an end earlier than the
    // start counts as the next day: 23:00 to 01:00 gives 3600 + 86400 = 90000.
    const bool dated = file.StartTime.year > 0 && file.EndTime.year > 0;
    if (dated ? DateKey(file.EndTime) > DateKey(file.StartTime) : end < start) return end + kDay;
    return end;
}
