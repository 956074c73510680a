/*
 * Plays a chosen local recording on a screen split into a fixed-width search pane and a movie
 * view. WQMovieView opens each file on its own one-thread pool and posts the result back to its
 * own thread with a queued call. A generation counter drops any result that a later play has
 * overtaken. The controller turns StartLocalRecord notifications into play calls. When a file
 * cannot be opened, the view's playFailed signal reaches the controller, which logs it and shows
 * an alert.
 */
#include "LocalRecordViewController.h"

#include <QSplitter>
#include <QThreadPool>
#include <QVBoxLayout>

#include "LocalMovieParser.h"
#include "Localization.h"
#include "Notifications.h"
#include "OpenDisplay.h"
#include "RecSearchViewController.h"
#include "WQAlert.h"
#include "WQLocalFolderEntity.h"
#include "WQLog.h"
#include "WQPlayer.h"

namespace {
// Used both as the pane's fixed width and as the left size in _windowDidResize, so the two stay in
// step.
constexpr int kSearchPaneWidth = 280;
// The protocol type the player is made with; the parser is given, not made.
constexpr int kLocalMovieType = -1;
}  // namespace

// ---------------------------------------------------------------- movie view

WQMovieView::WQMovieView(QWidget *parent) : QWidget(parent) {
    setObjectName("movieView");
    _display = new OpenDisplay(this);
    _display->setObjectName("movieDisplay");
    _display->setGeometry(rect());
    _opener = std::make_unique<QThreadPool>();
    // With a single thread, opens run one after another, in the order play was called.
    _opener->setMaxThreadCount(1);
}

WQMovieView::~WQMovieView() {
    // An open under way finishes first (its result is then dropped with this view).
    _opener->clear();
    // clear() drops opens that are queued but not started, so the wait covers at most the one
    // already running.
    _opener->waitForDone();
    stop();
}

void WQMovieView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _display->setDisplayArea(rect());
}

void WQMovieView::stop() {
    if (!_player) return;
    _player->stop();
    _player.reset();
}

void WQMovieView::play(const std::string &path) {
    // Each call takes a new number. For example, play A gets 1 and play B gets 2; when A's result
    // arrives, 1 != 2, so it is ignored.
    const int generation = ++_generation;
    _opener->start([this, path, generation] {
        // A file may be large, slow to read or hostile: never on the GUI thread.
        auto parser = std::make_shared<std::unique_ptr<LocalMovieParser>>(std::make_unique<LocalMovieParser>(path));
        // Only a return of 1 counts as success; any other value routes to playFailed with the
        // parser's lastError.
        const bool ok = (*parser)->Prepare("", 0, "", "", 0, 0) == 1;
        QMetaObject::invokeMethod(
            this,
            [this, path, generation, parser, ok] {
                if (generation != _generation) return;   // another file was chosen meanwhile
                if (ok)
                    playOpened(path, std::move(*parser));
                else
                    emit playFailed(path, (*parser)->lastError());
            },
            Qt::QueuedConnection);
    });
}

void WQMovieView::playOpened(const std::string &path, std::unique_ptr<LocalMovieParser> parser) {
    // The old player is stopped only now, after the new file has opened, so a failed open leaves
    // the current movie playing.
    stop();
    // After release() the unique_ptr gives up the parser, and the player holds the only pointer to
    // it.
    _player = std::make_unique<WQPlayer>(kLocalMovieType, parser.release());
    _player->setOpenDisplay(_display);
    _path = path;
    WQParams params;
    params.set(kAddress, "local");
    _player->start(params);
}

// ---------------------------------------------------------------- screen

LocalRecordViewController::LocalRecordViewController(QWidget *parent) : BaseViewController(parent) {
    setObjectName("LocalRecordViewController");
    _mainLayoutSplitView = new QSplitter(Qt::Horizontal, this);
    _mainLayoutSplitView->setChildrenCollapsible(false);
    _fileLayoutView = new QWidget(_mainLayoutSplitView);
    _fileLayoutView->setFixedWidth(kSearchPaneWidth);
    _movieView = new WQMovieView(_mainLayoutSplitView);
    _mainLayoutSplitView->addWidget(_fileLayoutView);
    _mainLayoutSplitView->addWidget(_movieView);
    // Index 1 is the movie view, so it takes any width beyond the pane's.
    _mainLayoutSplitView->setStretchFactor(1, 1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_mainLayoutSplitView);

    // The returned id is kept so the destructor can remove exactly this observer.
    _recordObserver = WQNotificationCenter::defaultCenter().addObserver(
        WQNotificationName::StartLocalRecord, this, [this](const WQNotification &n) { _startRecord(n); });

    connect(_movieView, &WQMovieView::playFailed, this,
            [this](const std::string &path, const std::string &error) { playFailed(path, error); });

    _fileViewController = new RecSearchViewController(_fileLayoutView);
    auto *pane = new QVBoxLayout(_fileLayoutView);
    pane->setContentsMargins(0, 0, 0, 0);
    pane->addWidget(_fileViewController);
}

LocalRecordViewController::~LocalRecordViewController() {
    // Removing the observer first means no StartLocalRecord reaches a controller that is being
    // torn down.
    WQNotificationCenter::defaultCenter().removeObserver(_recordObserver);
    _movieView->stop();
}

void LocalRecordViewController::_windowDidResize(const WQNotification &) {
    // For example, a width of 1280 gives sizes 280 and 1000.
    _mainLayoutSplitView->setSizes({kSearchPaneWidth, width() - kSearchPaneWidth});
}

void LocalRecordViewController::_startRecord(const WQNotification &notification) {
    // any_cast on a pointer yields null for any other payload type, so such notifications are
    // ignored.
    if (const auto *record = std::any_cast<WQLocalRecord>(&notification.object)) startRecord(*record);
}

void LocalRecordViewController::startRecord(const WQLocalRecord &record) {
    // A null name is skipped; the explicit length means the name need not be null-terminated.
    if (!record.info.pFileName) return;
    // The bytes as the scan found them: a name that is not UTF-8 still opens.
    _movieView->play(std::string(record.info.pFileName, record.info.nFileNameLength));
}

void LocalRecordViewController::playFailed(const std::string &path, const std::string &error) {
    WQLog("recording %s cannot be played: %s", path.c_str(), error.c_str());
    WQAlertRequest request;
    request.messageText = WQLocalized("The recording cannot be played.");
    request.informativeText = QString::fromUtf8(path.c_str()) + "\n" + QString::fromStdString(error);
    request.buttons = QStringList{WQLocalized("OK")};
    WQAlert::run(request, this);
}
