#include "LocalImageViewControllerEx.h"

#include <QDropEvent>
#include <QFile>
#include <QImageReader>
#include <QKeyEvent>
#include <QPixmap>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <set>
#include <sys/stat.h>

#include "FilePathManager.h"
#include "WQWorkspace.h"

namespace {
constexpr int kSmallestIcon = 48;
constexpr int kLargestIcon = 320;
constexpr int kThumbSide = 320;
}  // namespace

// ---------------------------------------------------------------- browser view

WQImageBrowserView::WQImageBrowserView(LocalImageViewControllerEx *controller, QWidget *parent)
    : QListWidget(parent), _controller(controller) {
    setObjectName("imageBrowser");
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Snap);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setUniformItemSizes(true);
    setWordWrap(true);
    setZoomValue(_zoom);
}

void WQImageBrowserView::setZoomValue(float zoom) {
    _zoom = std::clamp(zoom, 0.0f, 1.0f);
    const int side = kSmallestIcon + static_cast<int>(_zoom * (kLargestIcon - kSmallestIcon));
    setIconSize(QSize(side, side));
    setGridSize(QSize(side + 24, side + 40));
}

void WQImageBrowserView::dropEvent(QDropEvent *event) {
    if (event->source() != this) {
        event->ignore();
        return;
    }
    std::vector<int> rows;
    for (const QModelIndex &index : selectionModel()->selectedIndexes()) rows.push_back(index.row());
    QModelIndex target = indexAt(event->position().toPoint());
    int destination = target.isValid() ? target.row() : count();
    event->setDropAction(Qt::IgnoreAction);   // the controller reorders; the view only reloads
    event->accept();
    _controller->imageBrowserMoveItemsAtIndexes(rows, destination);
}

void WQImageBrowserView::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        std::vector<int> rows;
        for (const QModelIndex &index : selectionModel()->selectedIndexes()) rows.push_back(index.row());
        if (!rows.empty()) _controller->imageBrowserRemoveItemsAtIndexes(rows);
        return;
    }
    QListWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------- screen

LocalImageViewControllerEx::LocalImageViewControllerEx(QWidget *parent) : BaseViewController(parent) {
    setObjectName("LocalImageViewControllerEx");
    _imageBrowser = new WQImageBrowserView(this, this);
    _zoomSlider = new QSlider(Qt::Horizontal, this);
    _zoomSlider->setObjectName("zoomSlider");
    _zoomSlider->setRange(0, 100);
    _zoomSlider->setValue(50);
    _zoomSlider->setMaximumWidth(240);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_imageBrowser, 1);
    layout->addWidget(_zoomSlider, 0, Qt::AlignRight);

    _rescanTimer = new QTimer(this);
    _rescanTimer->setSingleShot(true);
    _rescanTimer->setInterval(kRescanDelayMs);
    connect(_rescanTimer, &QTimer::timeout, this, [this] { awakeFromNib(); });
    connect(_zoomSlider, &QSlider::valueChanged, this, [this] { zoomSliderDidChange(); });
    connect(_imageBrowser, &QListWidget::itemSelectionChanged, this, [this] { imageBrowserSelectionDidChange(); });
    awakeFromNib();
}

void LocalImageViewControllerEx::awakeFromNib() {
    WQLocalFolderEntity entity(FilePathManager::imageFolderPath());
    entity.setFilters({"jpeg", "png", "bmp"});
    auto items = entity.childrenImage();
    images = items ? *items : std::vector<std::shared_ptr<LocalFileItem>>();
    reloadData();
}

bool LocalImageViewControllerEx::rescanPending() const { return _rescanTimer->isActive(); }

void LocalImageViewControllerEx::_windowDidResize(const WQNotification &) {
    // Resizes come in bursts while a window is dragged: scan once they stop.
    _rescanTimer->start();
}

std::shared_ptr<LocalFileItem> LocalImageViewControllerEx::imageBrowserItemAtIndex(int index) const {
    if (index < 0 || index >= static_cast<int>(images.size())) return nullptr;
    return images[index];
}

QIcon LocalImageViewControllerEx::thumbnail(const LocalFileItem &item) {
    struct stat st;
    const std::string &path = item.fileName();
    long long size = -1, mtime = -1;
    if (::stat(path.c_str(), &st) == 0) {
        size = st.st_size;
        mtime = st.st_mtime;
    }
    Thumb &thumb = _thumbs[path];
    if (thumb.size != size || thumb.mtime != mtime || thumb.icon.isNull()) {
        QImageReader reader(QFile::decodeName(path.c_str()));
        reader.setAutoTransform(true);
        const QSize full = reader.size();
        if (full.isValid()) reader.setScaledSize(full.scaled(kThumbSide, kThumbSide, Qt::KeepAspectRatio));
        const QImage image = reader.read();
        thumb.icon = image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
        thumb.size = size;
        thumb.mtime = mtime;
    }
    return thumb.icon;
}

void LocalImageViewControllerEx::reloadData() {
    const QSignalBlocker block(_imageBrowser);
    _imageBrowser->clear();
    for (const auto &item : images) {
        auto *row = new QListWidgetItem(thumbnail(*item), QFile::decodeName(item->imageTitle().c_str()));
        row->setData(Qt::UserRole, QByteArray::fromStdString(item->imageUID()));
        row->setToolTip(QFile::decodeName(item->fileName().c_str()));
        _imageBrowser->addItem(row);
    }
}

void LocalImageViewControllerEx::imageBrowserSelectionDidChange() {
    const QList<QListWidgetItem *> selected = _imageBrowser->selectedItems();
    if (selected.isEmpty()) return;
    const int row = _imageBrowser->row(selected.front());
    std::shared_ptr<LocalFileItem> item = imageBrowserItemAtIndex(row);
    if (!item) return;
    struct stat st;
    if (::stat(item->fileName().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    WQWorkspace::openPath(item->fileName());
}

bool LocalImageViewControllerEx::imageBrowserMoveItemsAtIndexes(std::vector<int> indexes, int destination) {
    std::set<int> taken;
    for (int i : indexes)
        if (i >= 0 && i < static_cast<int>(images.size())) taken.insert(i);
    std::vector<std::shared_ptr<LocalFileItem>> moving, rest;
    for (int i = 0; i < static_cast<int>(images.size()); ++i) (taken.count(i) ? moving : rest).push_back(images[i]);
    int below = 0;
    for (int i : taken)
        if (i < destination) ++below;
    int at = std::clamp(destination - below, 0, static_cast<int>(rest.size()));
    rest.insert(rest.begin() + at, moving.begin(), moving.end());
    images = std::move(rest);
    reloadData();
    return true;
}

void LocalImageViewControllerEx::imageBrowserRemoveItemsAtIndexes(std::vector<int> indexes) {
    std::set<int> gone(indexes.begin(), indexes.end());
    std::vector<std::shared_ptr<LocalFileItem>> kept;
    for (int i = 0; i < static_cast<int>(images.size()); ++i)
        if (!gone.count(i)) kept.push_back(images[i]);
    images = std::move(kept);
    reloadData();
}

void LocalImageViewControllerEx::zoomSliderDidChange() {
    _imageBrowser->setZoomValue(static_cast<float>(_zoomSlider->value()) / 100.0f);
}
