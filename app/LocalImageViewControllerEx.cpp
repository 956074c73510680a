/*
 * Shows the pictures of the image folder as a zoomable icon grid, and opens a picture when it is
 * selected. awakeFromNib scans the folder into images, and reloadData rebuilds one row per entry.
 * Each row asks thumbnailIcon for its icon only when it is painted; that call queues a decode on
 * the _decoders pool, and the result comes back to the GUI thread through thumbnailDecoded.
 * Decoded thumbnails live in _thumbs, ordered by last use in _recent, and the oldest are evicted
 * once _cacheBytes passes _cacheLimit. Dragging and Delete only reorder or drop entries of images
 * and then reload the view; no file on disk is touched here.
 */
#include "LocalImageViewControllerEx.h"

#include <QDropEvent>
#include <QFile>
#include <QImageReader>
#include <QKeyEvent>
#include <QPixmap>
#include <QSlider>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <turbojpeg.h>

#include "FilePathManager.h"
#include "WQWorkspace.h"

namespace {
// setZoomValue maps zoom 0..1 onto these sides: zoom 0.5 gives 48 + int(0.5 × 272) = 184 points.
constexpr int kSmallestIcon = 48;
constexpr int kLargestIcon = 320;
// Pictures larger than this (after scaling) get no thumbnail.
constexpr long long kMaxDecodedPixels = 16LL << 20;

// One browser row: its icon is asked for only when the row is painted.
class WQImageBrowserItem : public QListWidgetItem {
public:
    // The path and file size are kept so that thumbnailIcon can tell when a file has changed since
    // its thumbnail was made.
    WQImageBrowserItem(LocalImageViewControllerEx *controller, const LocalFileItem &item)
        : QListWidgetItem(QFile::decodeName(item.imageTitle().c_str())),
          _controller(controller),
          _path(item.fileName()),
          _fileSize(item.fileSize()) {}
    // Every paint asks the controller again, so the cache decides what is shown and whether a
    // decode starts.
    QVariant data(int role) const override {
        if (role == Qt::DecorationRole) return _controller->thumbnailIcon(_path, _fileSize);
        return QListWidgetItem::data(role);
    }

private:
    // Not owned; the browser that holds this row is created as a child of the controller.
    LocalImageViewControllerEx *_controller;
    std::string _path;
    int _fileSize;
};

// A picture's size fitted into side x side, never enlarged.
QSize Fitted(const QSize &full, int side) {
    // For example, 4000×3000 at side 320 gives 320×240, while 200×100 stays 200×100.
    return full.width() <= side && full.height() <= side ? full : full.scaled(side, side, Qt::KeepAspectRatio);
}

// An unopenable file gives an empty array, which DecodeJpeg rejects as no JPEG.
QByteArray ReadWhole(const std::string &path) {
    QFile file(QFile::decodeName(path.c_str()));
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return file.readAll();
}

// A JPEG decoded by libjpeg-turbo at the smallest of its scaling factors that
// still covers the wanted size; null when it is no JPEG.
QImage DecodeJpeg(const std::string &path, int side) {
    const QByteArray data = ReadWhole(path);
    // Anything not starting with the JPEG start-of-image marker returns null, so decodeThumbnail
    // falls back to QImageReader.
    if (data.size() < 4 || static_cast<uint8_t>(data[0]) != 0xFF || static_cast<uint8_t>(data[1]) != 0xD8)
        return QImage();
    // Every path past this point ends at the single tjDestroy below, so the handle is always
    // released.
    tjhandle tj = tjInitDecompress();
    if (!tj) return QImage();
    QImage image;
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    const unsigned long size = static_cast<unsigned long>(data.size());
    if (tjDecompressHeader3(tj, bytes, size, &width, &height, &subsamp, &colorspace) == 0 && width > 0 &&
        height > 0) {
        const QSize fitted = Fitted(QSize(width, height), side);
        int count = 0;
        const tjscalingfactor *factors = tjGetScalingFactors(&count);
        // The search starts from full size, so a factor is taken only when it gives fewer pixels
        // and still covers fitted. For example, at 4000×3000 with fitted 320×240, a factor of 1/8
        // gives 500×375.
        int bestW = width, bestH = height;
        for (int i = 0; factors && i < count; ++i) {
            const int w = TJSCALED(width, factors[i]), h = TJSCALED(height, factors[i]);
            // The comparison is strict, so when two factors give equal areas the earlier one is
            // kept.
            if (w >= fitted.width() && h >= fitted.height() && 1LL * w * h < 1LL * bestW * bestH) {
                bestW = w;
                bestH = h;
            }
        }
        // When even the best scale is over kMaxDecodedPixels, nothing is decoded here and the
        // result stays null.
        if (1LL * bestW * bestH <= kMaxDecodedPixels) {
            // Format_RGB32 matches TJPF_BGRX byte order on little-endian machines. Passing
            // bytesPerLine as the pitch respects QImage's row padding.
            QImage decoded(bestW, bestH, QImage::Format_RGB32);
            if (!decoded.isNull() &&
                tjDecompress2(tj, bytes, size, decoded.bits(), bestW, static_cast<int>(decoded.bytesPerLine()),
                              bestH, TJPF_BGRX, 0) == 0)
                image = decoded.size() == fitted ? decoded
                                                 : decoded.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
    }
    tjDestroy(tj);
    return image;
}
}  // namespace

// ---------------------------------------------------------------- browser view

WQImageBrowserView::WQImageBrowserView(LocalImageViewControllerEx *controller, QWidget *parent)
    : QListWidget(parent), _controller(controller) {
    setObjectName("imageBrowser");
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Snap);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The list's own move never runs; dropEvent hands the move to the controller.
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setUniformItemSizes(true);
    setWordWrap(true);
    // Hundreds of pictures are laid out a batch per event-loop turn, so the
    // window keeps answering while a large folder appears.
    setLayoutMode(QListView::Batched);
    setBatchSize(50);
    // Sets the icon and grid sizes before any row is painted.
    setZoomValue(_zoom);
}

void WQImageBrowserView::setZoomValue(float zoom) {
    _zoom = std::clamp(zoom, 0.0f, 1.0f);
    const int side = kSmallestIcon + static_cast<int>(_zoom * (kLargestIcon - kSmallestIcon));
    setIconSize(QSize(side, side));
    // The extra 24 by 40 points leave room for the wrapped title under each icon.
    setGridSize(QSize(side + 24, side + 40));
}

void WQImageBrowserView::dropEvent(QDropEvent *event) {
    // Drops from other widgets or applications are refused.
    if (event->source() != this) {
        event->ignore();
        return;
    }
    std::vector<int> rows;
    for (const QModelIndex &index : selectionModel()->selectedIndexes()) rows.push_back(index.row());
    QModelIndex target = indexAt(event->position().toPoint());
    // A drop on empty space moves the rows to the end. destination is a row index from before the
    // move, and the controller adjusts it for moved rows above it.
    int destination = target.isValid() ? target.row() : count();
    event->setDropAction(Qt::IgnoreAction);   // the controller reorders; the view only reloads
    event->accept();
    _controller->imageBrowserMoveItemsAtIndexes(rows, destination);
}

void WQImageBrowserView::keyPressEvent(QKeyEvent *event) {
    // Both keys are consumed even with nothing selected; every other key gets the default
    // handling.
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
    // This is set before the valueChanged connection below, so it does not reach
    // zoomSliderDidChange.
    _zoomSlider->setValue(50);
    _zoomSlider->setMaximumWidth(240);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_imageBrowser, 1);
    layout->addWidget(_zoomSlider, 0, Qt::AlignRight);

    // Single-shot and restarted on each resize, so a rescan happens once, kRescanDelayMs after the
    // last resize.
    _rescanTimer = new QTimer(this);
    _rescanTimer->setSingleShot(true);
    _rescanTimer->setInterval(kRescanDelayMs);
    connect(_rescanTimer, &QTimer::timeout, this, [this] { awakeFromNib(); });
    _decoders = std::make_unique<QThreadPool>();
    // This leaves a core for the GUI: 8 ideal threads give 4 workers, 2 give 1, and 1 is raised to
    // 1.
    _decoders->setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, 4));
    connect(_zoomSlider, &QSlider::valueChanged, this, [this] { zoomSliderDidChange(); });
    connect(_imageBrowser, &QListWidget::itemSelectionChanged, this, [this] { imageBrowserSelectionDidChange(); });
    awakeFromNib();
}

LocalImageViewControllerEx::~LocalImageViewControllerEx() {
    // Queued tasks are dropped and running ones awaited, because each task captures this and calls
    // decodeThumbnail on it.
    _decoders->clear();
    _decoders->waitForDone();
}

// Rescans the folder and rebuilds every row. _thumbs is keyed by path and is not cleared, so
// unchanged pictures keep their thumbnails.
void LocalImageViewControllerEx::awakeFromNib() {
    WQLocalFolderEntity entity(FilePathManager::imageFolderPath());
    entity.setFilters({"jpeg", "png", "bmp"});
    auto items = entity.childrenImage();
    // A null result from childrenImage is treated as an empty folder.
    images = items ? *items : std::vector<std::shared_ptr<LocalFileItem>>();
    reloadData();
}

bool LocalImageViewControllerEx::rescanPending() const { return _rescanTimer->isActive(); }

void LocalImageViewControllerEx::_windowDidResize(const WQNotification &) {
    // Resizes come in bursts while a window is dragged: scan once they stop.
    _rescanTimer->start();
}

// Returns null for any index outside images.
std::shared_ptr<LocalFileItem> LocalImageViewControllerEx::imageBrowserItemAtIndex(int index) const {
    if (index < 0 || index >= static_cast<int>(images.size())) return nullptr;
    return images[index];
}

// Runs on pool threads, so it makes only QImages, never pixmaps. JPEGs go through libjpeg-turbo;
// other formats, or JPEGs it rejects, go through QImageReader.
QImage LocalImageViewControllerEx::decodeThumbnail(const std::string &path, int side) {
    if (side <= 0) return QImage();
    QImage image = DecodeJpeg(path, side);
    if (!image.isNull()) return image;
    QImageReader reader(QFile::decodeName(path.c_str()));
    // Applies the orientation stored in the file.
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (!full.isValid()) return QImage();
    const QSize fitted = Fitted(full, side);
    if (1LL * fitted.width() * fitted.height() > kMaxDecodedPixels) return QImage();
    // Lets the reader decode straight at the thumbnail size instead of at full size.
    reader.setScaledSize(fitted);
    return reader.read();
}

QIcon LocalImageViewControllerEx::thumbnailIcon(const std::string &path, int fileSize) {
    const int side = _imageBrowser->iconSize().width();
    auto found = _thumbs.find(path);
    // The cached icon is current only for the same file size and a side at least as large as the
    // one now shown, so zooming out reuses it.
    const bool current = found != _thumbs.end() && found->second.fileSize == fileSize && found->second.side >= side;
    // Marks the entry most recently used by moving it to the back of _recent.
    if (found != _thumbs.end()) _recent.splice(_recent.end(), _recent, found->second.recent);
    // _pending allows one decode per path at a time, even at a new side. If the result is too
    // small, the next paint requests again.
    if (!current && _pending.insert(path).second) {
        _decoders->start([this, path, fileSize, side] {
            const QImage image = decodeThumbnail(path, side);
            // Sends the result back to the GUI thread, where thumbnailDecoded touches the cache.
            QMetaObject::invokeMethod(
                this, [this, path, fileSize, side, image] { thumbnailDecoded(path, fileSize, side, image); },
                Qt::QueuedConnection);
        });
    }
    // An older thumbnail (another size, an older file) until the new one comes.
    return found != _thumbs.end() && found->second.fileSize == fileSize ? found->second.icon : QIcon();
}

// Runs on the GUI thread. Any older entry for the path is replaced, with its bytes and _recent
// position removed first.
void LocalImageViewControllerEx::thumbnailDecoded(const std::string &path, int fileSize, int side,
                                                  const QImage &image) {
    _pending.erase(path);
    auto found = _thumbs.find(path);
    if (found != _thumbs.end()) {
        _cacheBytes -= found->second.bytes;
        _recent.erase(found->second.recent);
        _thumbs.erase(found);
    }
    Thumb &thumb = _thumbs[path];
    thumb.fileSize = fileSize;
    thumb.side = side;
    // Pixmaps are made on the GUI thread only.
    thumb.icon = image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
    // A failed decode is cached as an empty icon with a nominal 64 bytes. Its side still counts as
    // current, so it is not retried on every paint.
    thumb.bytes = image.isNull() ? 64 : static_cast<size_t>(image.sizeInBytes());
    thumb.recent = _recent.insert(_recent.end(), path);
    _cacheBytes += thumb.bytes;
    trimCache();
    // Repaints so that visible rows ask again and pick up the new icon.
    _imageBrowser->viewport()->update();
    emit thumbnailReady(path);
}

void LocalImageViewControllerEx::setThumbnailCacheLimit(size_t bytes) {
    _cacheLimit = bytes;
    trimCache();
}

// Evicts least recently used first. Each _thumbs entry holds its own iterator into _recent, so the
// two must always change together.
void LocalImageViewControllerEx::trimCache() {
    while (_cacheBytes > _cacheLimit && !_recent.empty()) {
        auto found = _thumbs.find(_recent.front());
        _cacheBytes -= found->second.bytes;
        _thumbs.erase(found);
        _recent.pop_front();
    }
}

void LocalImageViewControllerEx::reloadData() {
    // Blocks the browser's signals so that clearing and refilling does not run
    // imageBrowserSelectionDidChange.
    const QSignalBlocker block(_imageBrowser);
    _imageBrowser->clear();
    for (const auto &item : images) {
        auto *row = new WQImageBrowserItem(this, *item);
        row->setData(Qt::UserRole, QByteArray::fromStdString(item->imageUID()));
        row->setToolTip(QFile::decodeName(item->fileName().c_str()));
        _imageBrowser->addItem(row);
    }
}

// Opens the first item of selectedItems; rows outside images and directories are skipped. If stat
// fails, the path is still opened.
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

// Invalid indexes are dropped and duplicates merged. For example, [A,B,C,D,E] with rows {1,3}
// moved to 4 gives rest [A,C,E], below 2 and at 2, so the result is [A,C,B,D,E]. Always returns
// true.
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

// Out-of-range and repeated indexes have no effect.
void LocalImageViewControllerEx::imageBrowserRemoveItemsAtIndexes(std::vector<int> indexes) {
    std::set<int> gone(indexes.begin(), indexes.end());
    std::vector<std::shared_ptr<LocalFileItem>> kept;
    for (int i = 0; i < static_cast<int>(images.size()); ++i)
        if (!gone.count(i)) kept.push_back(images[i]);
    images = std::move(kept);
    reloadData();
}

void LocalImageViewControllerEx::zoomSliderDidChange() {
    // Maps the slider's 0..100 onto the browser's 0..1 zoom.
    _imageBrowser->setZoomValue(static_cast<float>(_zoomSlider->value()) / 100.0f);
}
