#pragma once
// The Snap-shot screen: the snapshot folder as a browser of icons with a zoom
// slider. Selecting a picture opens it with the desktop's default viewer;
// moving or removing pictures changes only the list shown (files stay on
// disk). The folder is scanned again after window resizes and view switches,
// once they have settled.
#include <QListWidget>
#include <map>
#include <memory>
#include <vector>

#include "BaseViewController.h"
#include "WQLocalFolderEntity.h"

class QSlider;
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

    WQImageBrowserView *imageBrowser() const { return _imageBrowser; }
    QSlider *zoomSlider() const { return _zoomSlider; }
    const std::vector<std::shared_ptr<LocalFileItem>> &imageList() const { return images; }

protected:
    void _windowDidResize(const WQNotification &notification) override;

private:
    void reloadData();
    QIcon thumbnail(const LocalFileItem &item);

    WQImageBrowserView *_imageBrowser = nullptr;
    QSlider *_zoomSlider = nullptr;
    std::vector<std::shared_ptr<LocalFileItem>> images;
    QTimer *_rescanTimer = nullptr;
    // Thumbnails by path, with the size and time of the file they came from.
    struct Thumb {
        long long size = -1;
        long long mtime = -1;
        QIcon icon;
    };
    std::map<std::string, Thumb> _thumbs;
};
