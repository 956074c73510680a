#pragma once
// OpenDisplay: the view that shows one video stream.
//
// Each decoded picture (packed YUYV 4:2:2, byte order Y0 U Y1 V) is uploaded
// as one texture and converted to RGB in a fragment shader, stretched over the
// tile inside a one-pixel border (red when selected, grey otherwise). Four text
// overlays are drawn over the picture:
//   - the status text, top left (always shown when set);
//   - the device name, bottom right (only while setShowTitle(true));
//   - the tile number, centred, 42 px, only on a cleared tile with neither a
//     status text nor a device name;
//   - the recording marker "‧REC   " in red, top right, while recording.
// The tile handles no mouse events; the grid around it does.
//
// The tile is a plain widget that marks its place and holds its state; a
// TileCanvas under it draws it. The grid draws all its tiles with one canvas;
// a tile shown on its own makes a canvas of its own.
//
// Threads: the WQVideoDisplay operations (setDeviceName, setTitle,
// setRecording, setShowTitle, resizeTexture, displayYUV422, clear) may be
// called from any thread, player threads included. They copy what they need
// under a lock and ask the GUI thread to repaint; they never wait for the GUI
// thread. setIndex, setSelected and setDisplayArea are for the GUI thread.
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <QSizeF>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TextOverlay.h"
#include "TileCanvas.h"
#include "VideoDisplay.h"

class QOpenGLContext;
class QPainter;
class TileCanvas;

class OpenDisplay : public QWidget, public WQVideoDisplay {
    Q_OBJECT
public:
    explicit OpenDisplay(QWidget *parent = nullptr);
    explicit OpenDisplay(const QRect &frame, QWidget *parent = nullptr);
    ~OpenDisplay() override;

    // GUI thread.
    // The tile number shown on a cleared tile (the grid sends "1" to "16").
    void setIndex(const QString &index);
    // Red border when selected, grey otherwise; repaints.
    void setSelected(bool selected);
    bool isSelected() const { return m_selected.load(); }
    // Moves and sizes the tile inside its parent; repaints.
    void setDisplayArea(const QRect &area);

    // WQVideoDisplay: any thread.
    // Shows the device name at the bottom right while the title is shown.
    // Off until set: the views that want names switch it on.
    void setShowTitle(bool show) override;
    // "<address>/CH<n>"; empty removes it.
    void setDeviceName(const std::string &name) override;
    // Status text at the top left; empty, or the localized "Player Ready" or
    // "Playing", removes it.
    void setTitle(const std::string &title) override;
    // Recording marker at the top right.
    void setRecording(bool recording) override;
    // Size of the pictures to come. No picture is drawn before a size is set.
    void resizeTexture(int width, int height) override;
    // Copies one picture of width × 2 × height bytes and schedules a repaint.
    void displayYUV422(const uint8_t *picture, int width, int height) override;
    // Keeps the picture itself (no copy) until the canvas has uploaded it;
    // an odd width goes through displayYUV422, which makes whole texels.
    void showPicture(const std::shared_ptr<const WQPicture> &picture) override;
    // Drops the status text and device name; the tile shows black with its
    // border, its number (when nothing else is shown) and the recording marker.
    void clear() override;

    // State as the next paint will see it.
    bool isCleared() const;
    QSizeF textureSize() const;
    QString title() const;
    QString deviceName() const;
    bool isRecording() const;
    bool showTitle() const;
    // Pictures drawn on screen so far (each new picture counts once).
    uint64_t picturesShown() const { return m_picturesShown.load(); }
    // Pictures handed to the tile so far, drawn or not.
    uint64_t picturesReceived() const { return m_picturesReceived.load(); }

    // The canvas that draws this tile, and what it shows in the tile's place
    // (rendered now). Null and empty while no canvas draws the tile.
    TileCanvas *surface() const { return m_canvas; }
    QOpenGLContext *context() const;
    QImage grabFramebuffer();

    // Overlay colours and fonts.
    static QColor selectedBorderColor() { return QColor::fromRgbF(1, 0, 0); }
    static QColor borderColor() { return QColor::fromRgbF(0.8f, 0.8f, 0.8f); }
    static constexpr int kTitleFontSize = 15;   // status text and device name
    static constexpr int kIndexFontSize = 42;   // tile number
    static constexpr int kRecordFontSize = 16;  // recording marker
    // U+2027, "REC" and three spaces.
    static const QString &recordText();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    friend class TileCanvas;

    // What one repaint draws of the tile, taken under the state lock.
    struct PaintState {
        bool fresh = false;  // a new picture was handed over since the last repaint
        bool cleared = true;
        bool recording = false;
        bool showTitle = false;
        bool haveSize = false;
        bool selected = false;
    };
    // Canvas side (GUI thread): takes the newest picture into m_picture.
    PaintState takePaintState();
    // Overlays inside the tile's rectangle (canvas coordinates).
    void drawOverlays(QPainter &painter, const QRect &area, const PaintState &state);
    void setCanvas(TileCanvas *canvas);
    void canvasUpdate();

    void init();
    void requestRepaint();
    // Any thread: makes `picture` the newest one and asks for a repaint.
    void takePicture(std::shared_ptr<const WQPicture> picture);

    // Shared with other threads, under m_stateMutex.
    mutable std::mutex m_stateMutex;
    QSizeF m_texSize;               // (0, 0) until resizeTexture
    bool m_cleared = true;          // nothing to show: after creation and clear
    QString m_titleText;
    QString m_deviceText;
    QString m_indexText;
    bool m_recording = false;
    bool m_showTitle = false;
    std::shared_ptr<const WQPicture> m_shared;  // the newest picture handed over
    bool m_sharedFresh = false;

    // displayYUV422's copy, made without m_stateMutex; reused once the
    // canvas has let go of it.
    std::mutex m_producerMutex;
    std::shared_ptr<WQPicture> m_incoming;

    std::atomic<bool> m_selected{false};
    std::atomic<bool> m_repaintPosted{false};
    std::atomic<uint64_t> m_picturesShown{0};
    std::atomic<uint64_t> m_picturesReceived{0};

    // GUI thread only.
    std::shared_ptr<const WQPicture> m_picture;  // the newest picture taken by the canvas
    QPointer<TileCanvas> m_canvas;      // the canvas that draws this tile
    TileCanvas *m_ownCanvas = nullptr;  // made by the tile when shown on its own
    TextOverlay m_title;
    TextOverlay m_deviceName;
    TextOverlay m_index;
    TextOverlay m_record;
};
