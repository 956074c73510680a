#include "OpenDisplay.h"

#include <QEvent>
#include <QMetaObject>
#include <QOpenGLContext>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "StatusCodes.h"
#include "TileCanvas.h"

namespace {

QString ToQString(const std::string &s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

int Floor(double v) { return static_cast<int>(std::floor(v)); }

}  // namespace

const QString &OpenDisplay::recordText() {
    static const QString text = QString(QChar(0x2027)) + QStringLiteral("REC   ");
    return text;
}

OpenDisplay::OpenDisplay(QWidget *parent)
    : QWidget(parent),
      m_title(TextOverlay::tileFont(kTitleFontSize), Qt::white),
      m_deviceName(TextOverlay::tileFont(kTitleFontSize), Qt::white),
      m_index(TextOverlay::tileFont(kIndexFontSize), Qt::white),
      m_record(TextOverlay::tileFont(kRecordFontSize), QColor::fromRgbF(1, 0, 0, 1)) {
    init();
}

OpenDisplay::OpenDisplay(const QRect &frame, QWidget *parent) : OpenDisplay(parent) { setGeometry(frame); }

void OpenDisplay::init() {
    m_record.setText(recordText());
    // The canvas under the tile shows through it.
    setAttribute(Qt::WA_NoSystemBackground);
}

OpenDisplay::~OpenDisplay() {
    if (m_canvas)
        m_canvas->removeTile(this);
}

void OpenDisplay::setCanvas(TileCanvas *canvas) {
    m_canvas = canvas;
    canvasUpdate();
}

void OpenDisplay::canvasUpdate() {
    if (m_canvas)
        m_canvas->redraw();
}

bool OpenDisplay::event(QEvent *event) {
    switch (event->type()) {
    case QEvent::Show:
        // Shown on its own, with no canvas to draw it: make one.
        if (!m_canvas && !m_ownCanvas && TileCanvas::openGLUsable()) {
            m_ownCanvas = new TileCanvas(this);
            m_ownCanvas->setGeometry(rect());
            m_ownCanvas->addTile(this);
            m_ownCanvas->show();
        }
        canvasUpdate();
        break;
    case QEvent::Resize:
        if (m_ownCanvas)
            m_ownCanvas->setGeometry(rect());
        canvasUpdate();
        break;
    case QEvent::Hide:
    case QEvent::Move:
        canvasUpdate();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void OpenDisplay::paintEvent(QPaintEvent *) {
    // Drawn by the canvas.
}

QOpenGLContext *OpenDisplay::context() const {
    return m_canvas ? m_canvas->context() : nullptr;
}

QImage OpenDisplay::grabFramebuffer() {
    if (!m_canvas)
        return QImage();
    const QImage all = m_canvas->grabFramebuffer();
    const qreal dpr = all.devicePixelRatio() > 0 ? all.devicePixelRatio() : 1.0;
    const QRect r = m_canvas->tileRect(this);
    return all.copy(QRect(QPoint(int(std::lround(r.x() * dpr)), int(std::lround(r.y() * dpr))),
                          QSize(int(std::lround(r.width() * dpr)), int(std::lround(r.height() * dpr)))));
}

// ---------------------------------------------------------------- GUI-thread setters

void OpenDisplay::setIndex(const QString &index) {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_indexText = index;
    }
    canvasUpdate();
}

void OpenDisplay::setSelected(bool selected) {
    m_selected = selected;
    canvasUpdate();
}

void OpenDisplay::setDisplayArea(const QRect &area) {
    setGeometry(area);
    canvasUpdate();
}

// ---------------------------------------------------------------- any thread

void OpenDisplay::requestRepaint() {
    // One pending repaint at a time: a fast decoder must not flood the GUI
    // thread's event queue. Queued, so the caller never waits for the GUI
    // thread; dropped by Qt if the tile goes away first. A hidden tile keeps
    // its newest picture but costs its canvas no repaint.
    if (!m_repaintPosted.exchange(true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_repaintPosted = false;
                if (isVisible())
                    canvasUpdate();
            },
            Qt::QueuedConnection);
    }
}

void OpenDisplay::setShowTitle(bool show) {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_showTitle = show;
    }
    requestRepaint();
}

void OpenDisplay::setDeviceName(const std::string &name) {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_deviceText = ToQString(name);
    }
    requestRepaint();
}

void OpenDisplay::setTitle(const std::string &title) {
    const bool hidden = title.empty() || title == DesString("Player Ready") || title == DesString("Playing");
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_titleText = hidden ? QString() : ToQString(title);
    }
    requestRepaint();
}

void OpenDisplay::setRecording(bool recording) {
    // The marker's image is made on the GUI thread when it is first drawn, so
    // the drawing code never sees the flag without its overlay.
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_recording = recording;
    }
    requestRepaint();
}

void OpenDisplay::resizeTexture(int width, int height) {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_texSize = QSizeF(std::max(0, width), std::max(0, height));
    }
    requestRepaint();
}

void OpenDisplay::displayYUV422(const uint8_t *picture, int width, int height) {
    if (!picture || width <= 0 || height <= 0)
        return;
    const size_t rowIn = static_cast<size_t>(width) * 2;
    // Whole texels: an odd width gets its last pixel repeated.
    const size_t rowOut = static_cast<size_t>((width + 1) / 2) * 4;
    std::shared_ptr<const WQPicture> copy;
    {
        // Copy outside the state lock, so the GUI thread's paint never waits
        // for a whole picture to be copied.
        std::lock_guard<std::mutex> producer(m_producerMutex);
        if (!m_incoming || m_incoming.use_count() > 1)
            m_incoming = std::make_shared<WQPicture>();
        else
            std::atomic_thread_fence(std::memory_order_acquire);  // the canvas is done with it
        std::vector<uint8_t> &out = m_incoming->bytes;
        out.resize(rowOut * static_cast<size_t>(height));
        if (rowIn == rowOut) {
            std::memcpy(out.data(), picture, out.size());
        } else {
            for (int y = 0; y < height; ++y) {
                uint8_t *dst = out.data() + rowOut * static_cast<size_t>(y);
                std::memcpy(dst, picture + rowIn * static_cast<size_t>(y), rowIn);
                // The last pixel carries Y and U; V comes from the pair before it.
                dst[rowIn] = dst[rowIn - 2];
                dst[rowIn + 1] = width > 1 ? dst[rowIn - 3] : 128;
            }
        }
        m_incoming->width = width;
        m_incoming->height = height;
        copy = m_incoming;
    }
    takePicture(std::move(copy));
}

void OpenDisplay::showPicture(const std::shared_ptr<const WQPicture> &picture) {
    if (!picture || picture->width <= 0 || picture->height <= 0)
        return;
    const size_t bytes = static_cast<size_t>(picture->width) * 2 * static_cast<size_t>(picture->height);
    if (picture->width % 2 != 0 || picture->bytes.size() < bytes) {
        displayYUV422(picture->bytes.size() >= bytes ? picture->bytes.data() : nullptr, picture->width,
                      picture->height);
        return;
    }
    takePicture(picture);
}

void OpenDisplay::takePicture(std::shared_ptr<const WQPicture> picture) {
    ++m_picturesReceived;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // The picture this one replaces, if never drawn, is let go after the lock.
        m_shared.swap(picture);
        m_sharedFresh = true;
        m_cleared = false;
    }
    requestRepaint();
}

void OpenDisplay::clear() {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_titleText.clear();
        m_deviceText.clear();
        m_cleared = true;
    }
    requestRepaint();
}

bool OpenDisplay::isCleared() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_cleared;
}

QSizeF OpenDisplay::textureSize() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_texSize;
}

QString OpenDisplay::title() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_titleText;
}

QString OpenDisplay::deviceName() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_deviceText;
}

bool OpenDisplay::isRecording() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_recording;
}

bool OpenDisplay::showTitle() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_showTitle;
}

// ---------------------------------------------------------------- drawing (GUI thread)

OpenDisplay::PaintState OpenDisplay::takePaintState() {
    PaintState st;
    QString titleText, deviceText, indexText;
    std::shared_ptr<const WQPicture> previous;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_sharedFresh) {
            // The previous picture goes back to its player when `previous` ends, after the lock.
            previous = std::move(m_picture);
            m_picture = std::move(m_shared);
            m_sharedFresh = false;
            st.fresh = true;
        }
        st.cleared = m_cleared;
        st.recording = m_recording;
        st.showTitle = m_showTitle;
        st.haveSize = static_cast<int>(m_texSize.width()) > 0 && static_cast<int>(m_texSize.height()) > 0;
        titleText = m_titleText;
        deviceText = m_deviceText;
        indexText = m_indexText;
    }
    st.selected = m_selected.load();
    m_title.setText(titleText);
    m_deviceName.setText(deviceText);
    m_index.setText(indexText);
    return st;
}

void OpenDisplay::drawOverlays(QPainter &painter, const QRect &area, const PaintState &st) {
    // Overlay coordinates: origin at the tile's top left, y down, in pixels;
    // nothing spills into the next tile.
    const int w = area.width(), h = area.height();
    painter.setClipRect(area);
    painter.save();
    painter.translate(area.topLeft());
    if (!m_title.isEmpty())
        m_title.draw(painter, 5, 5);
    if (!m_deviceName.isEmpty() && st.showTitle) {
        const QSizeF s = m_deviceName.textSize();
        m_deviceName.draw(painter, Floor(w - s.width() - 5), Floor(h - s.height()));
    }
    if (st.cleared && m_title.isEmpty() && m_deviceName.isEmpty() && !m_index.isEmpty()) {
        const QSizeF s = m_index.textSize();
        m_index.draw(painter, Floor(w / 2.0 - s.width() / 2), Floor(h / 2.0 - s.height() / 2));
    }
    if (st.recording) {
        const QSizeF s = m_record.textSize();
        m_record.draw(painter, Floor(w - s.width() - 5), 5);
    }
    painter.restore();
}
