#pragma once
// The Snap-shot screen: the snapshot folder as a browser of icons with a zoom
// slider. Selecting a picture opens it with the desktop's default viewer;
// moving or removing pictures changes only the list shown (files stay on
// disk). The folder is scanned again after window resizes and view switches,
// once they have settled. Thumbnails are decoded off the GUI thread at the
// size shown, only for the pictures the browser paints, and kept in a cache
// of bounded size.
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <list>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "BaseViewController.h"
#include "WQLocalFolderEntity.h"

class QSlider;
class QThreadPool;
class QTimer;
class LocalImageViewControllerEx;

// The browser: icon view whose drops and Delete key go to its controller.
class WQImageBrowserView : public QListWidget {
    Q_OBJECT
public:
    explicit WQImageBrowserView(LocalImageViewControllerEx *controller, QWidget *parent = nullptr);
    // 0 (smallest icons) to 1 (largest).
    void setZoomValue(float zoom);
    float zoomValue() const { return _zoom; }

protected:
    void dropEvent(QDropEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    LocalImageViewControllerEx *_controller;
    float _zoom = 0.5f;
};

class LocalImageViewControllerEx : public BaseViewController {
    Q_OBJECT
public:
    explicit LocalImageViewControllerEx(QWidget *parent = nullptr);
    ~LocalImageViewControllerEx() override;

    // Scans the snapshot folder and reloads the browser.
    void awakeFromNib();
    // How long resizes must settle before the folder is scanned again.
    static constexpr int kRescanDelayMs = 250;
    bool rescanPending() const;

    int numberOfItemsInImageBrowser() const { return static_cast<int>(images.size()); }
    std::shared_ptr<LocalFileItem> imageBrowserItemAtIndex(int index) const;
    void imageBrowserSelectionDidChange();
    bool imageBrowserMoveItemsAtIndexes(std::vector<int> indexes, int destination);
    void imageBrowserRemoveItemsAtIndexes(std::vector<int> indexes);
    void zoomSliderDidChange();

    // The picture of a file fitted into side x side pixels, decoded at about
    // that size (JPEG is scaled while it is decoded); null when the file
    // cannot be read as a picture. Safe on any thread.
    static QImage decodeThumbnail(const std::string &path, int side);
    // The browser's icon of a file: the cached thumbnail (possibly of an older
    // size while a new one is decoded), or a null icon while it is decoded.
    QIcon thumbnailIcon(const std::string &path, int fileSize);
    // Thumbnails kept at most, in bytes of pixels (64 MB unless set).
    void setThumbnailCacheLimit(size_t bytes);
    size_t thumbnailCacheBytes() const { return _cacheBytes; }
    size_t thumbnailsPending() const { return _pending.size(); }

    WQImageBrowserView *imageBrowser() const { return _imageBrowser; }
    QSlider *zoomSlider() const { return _zoomSlider; }
    const std::vector<std::shared_ptr<LocalFileItem>> &imageList() const { return images; }

protected:
    void _windowDidResize(const WQNotification &notification) override;

signals:
    // A thumbnail arrived (the browser repaints with it).
    void thumbnailReady(const std::string &path);

private:
    void reloadData();
    void thumbnailDecoded(const std::string &path, int fileSize, int side, const QImage &image);
    void trimCache();

    WQImageBrowserView *_imageBrowser = nullptr;
    QSlider *_zoomSlider = nullptr;
    std::vector<std::shared_ptr<LocalFileItem>> images;
    QTimer *_rescanTimer = nullptr;
    // Thumbnails by path, least recently used first in _recent.
    struct Thumb {
        int fileSize = -1;   // of the file it was decoded from
        int side = 0;        // the size it was decoded for
        QIcon icon;          // null when the file is no picture
        size_t bytes = 0;
        std::list<std::string>::iterator recent;
    };
    std::unordered_map<std::string, Thumb> _thumbs;
    std::list<std::string> _recent;
    size_t _cacheBytes = 0;
    size_t _cacheLimit = 64u << 20;
    std::set<std::string> _pending;   // paths being decoded
    // Decodes; joined (after dropping what has not started) before the screen goes.
    std::unique_ptr<QThreadPool> _decoders;
};
