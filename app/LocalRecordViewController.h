#pragma once
// The Record screen: the search form on the left (280 points wide) and a
// movie view on the right that plays the chosen local recording through a
// player of our own and a video tile. A file that cannot be played is
// reported and the movie view stays as it was.
#include <memory>
#include <string>

#include "BaseViewController.h"
#include "NotificationCenter.h"

class LocalMovieParser;
class OpenDisplay;
class QThreadPool;
class QSplitter;
class RecSearchViewController;
class WQPlayer;
struct WQLocalRecord;

// The movie view: one tile and the player of the recording it shows.
class WQMovieView : public QWidget {
    Q_OBJECT
public:
    explicit WQMovieView(QWidget *parent = nullptr);
    ~WQMovieView() override;
    // Checks and opens the recording off the GUI thread; once it can be
    // played, stops the recording shown (if any) and plays this one. When it
    // cannot, nothing changes and playFailed says why. A later play
    // supersedes one still opening.
    void play(const std::string &path);
    void stop();
    OpenDisplay *display() const { return _display; }
    const std::string &moviePath() const { return _path; }
    WQPlayer *player() const { return _player.get(); }

signals:
    void playFailed(const std::string &path, const std::string &error);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void playOpened(const std::string &path, std::unique_ptr<LocalMovieParser> parser);

    // Opens one file at a time; joined before the view goes.
    std::unique_ptr<QThreadPool> _opener;
    int _generation = 0;
    OpenDisplay *_display = nullptr;
    std::unique_ptr<WQPlayer> _player;
    std::string _path;
};

class LocalRecordViewController : public BaseViewController {
    Q_OBJECT
public:
    explicit LocalRecordViewController(QWidget *parent = nullptr);
    ~LocalRecordViewController() override;

    void _startRecord(const WQNotification &notification);
    // Plays the recording; when it cannot be played (found out off the GUI
    // thread) the user is told why.
    void startRecord(const WQLocalRecord &record);

    RecSearchViewController *fileViewController() const { return _fileViewController; }
    WQMovieView *movieView() const { return _movieView; }
    QSplitter *mainLayoutSplitView() const { return _mainLayoutSplitView; }

protected:
    void _windowDidResize(const WQNotification &notification) override;

private:
    void playFailed(const std::string &path, const std::string &error);

    QSplitter *_mainLayoutSplitView = nullptr;
    QWidget *_fileLayoutView = nullptr;
    WQMovieView *_movieView = nullptr;
    RecSearchViewController *_fileViewController = nullptr;
    WQObserverId _recordObserver = 0;
};
