#include "LocalRecordViewController.h"

#include <QSplitter>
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
}

WQMovieView::~WQMovieView() { stop(); }

void WQMovieView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _display->setDisplayArea(rect());
}

void WQMovieView::stop() {
    if (!_player) return;
    _player->stop();
    _player.reset();
}

bool WQMovieView::play(const std::string &path, std::string *error) {
    if (!LocalMovieParser::canPlay(path, error)) return false;
    stop();
    auto *parser = new LocalMovieParser(path);
    _player = std::make_unique<WQPlayer>(kLocalMovieType, parser);
    _player->setOpenDisplay(_display);
    _path = path;
    WQParams params;
    params.set(kAddress, "local");
    _player->start(params);
    return true;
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
    _mainLayoutSplitView->setStretchFactor(1, 1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_mainLayoutSplitView);

    _recordObserver = WQNotificationCenter::defaultCenter().addObserver(
        WQNotificationName::StartLocalRecord, this, [this](const WQNotification &n) { _startRecord(n); });

    _fileViewController = new RecSearchViewController(_fileLayoutView);
    auto *pane = new QVBoxLayout(_fileLayoutView);
    pane->setContentsMargins(0, 0, 0, 0);
    pane->addWidget(_fileViewController);
}

LocalRecordViewController::~LocalRecordViewController() {
    WQNotificationCenter::defaultCenter().removeObserver(_recordObserver);
    _movieView->stop();
}

void LocalRecordViewController::_windowDidResize(const WQNotification &) {
    _mainLayoutSplitView->setSizes({kSearchPaneWidth, width() - kSearchPaneWidth});
}

void LocalRecordViewController::_startRecord(const WQNotification &notification) {
    if (const auto *record = std::any_cast<WQLocalRecord>(&notification.object)) startRecord(*record);
}

void LocalRecordViewController::startRecord(const WQLocalRecord &record) {
    if (!record.info.pFileName) return;
    // The bytes as the scan found them: a name that is not UTF-8 still opens.
    const std::string path(record.info.pFileName, record.info.nFileNameLength);
    std::string error;
    if (_movieView->play(path, &error)) return;
    WQLog("recording %s cannot be played: %s", path.c_str(), error.c_str());
    WQAlertRequest request;
    request.messageText = WQLocalized("The recording cannot be played.");
    request.informativeText = QString::fromUtf8(path.c_str()) + "\n" + QString::fromStdString(error);
    request.buttons = QStringList{WQLocalized("OK")};
    WQAlert::run(request, this);
}
