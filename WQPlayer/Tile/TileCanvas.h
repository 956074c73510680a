#pragma once
// TileCanvas: one OpenGL surface that draws a set of video tiles in one pass.
//
// The tiles (OpenDisplay) stay ordinary widgets that hold their own state and
// mark their place; they paint nothing themselves. The canvas lies under them,
// covers them, and on each repaint draws every visible tile's border, newest
// picture and overlays in its own rectangle. So the cost of a repaint follows
// the canvas's pixels, not the number of tiles: one context and one surface
// for the whole grid.
//
// The surface is a native child window the canvas draws straight into and
// swaps, rather than an offscreen buffer the toolkit copies into the window
// afterwards: with a software renderer that copy, two full-window passes per
// repaint, cost several times the drawing itself. Clicks pass through it to
// the widgets under the canvas.
//
// Each tile's picture goes to one of two textures in turn, so an upload never
// writes into the texture the previous draw still reads; a picture is
// uploaded only when a repaint is about to draw it.
//
// GUI thread only.
#include <QOpenGLFunctions>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

class OpenDisplay;
struct WQPicture;
class QImage;
class QOpenGLContext;
class QOpenGLExtraFunctions;
class QOpenGLShaderProgram;
class QWindow;

class TileCanvas : public QWidget, protected QOpenGLFunctions {
    Q_OBJECT
public:
    explicit TileCanvas(QWidget *parent);
    ~TileCanvas() override;

    // Asks for a repaint; many asks before it happens make one repaint.
    void redraw();

    // The context the canvas draws with; null until it first draws.
    QOpenGLContext *context() const;
    // What the canvas shows, drawn now (device pixels, top row first).
    QImage grabFramebuffer();

    // Tiles are drawn in the order they were added. A tile must share the
    // canvas's window; it is drawn where it lies while it is visible.
    void addTile(OpenDisplay *tile);
    void removeTile(OpenDisplay *tile);

    // The tile's rectangle in the canvas's own coordinates.
    QRect tileRect(const OpenDisplay *tile) const;

    // Whether this process can draw with OpenGL at all (a context can be made
    // current on this display). Checked once; needs a QGuiApplication.
    static bool openGLUsable();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    class Surface;
    friend class Surface;
    struct TileTextures {
        QPointer<OpenDisplay> tile;
        unsigned int texture[2] = {0, 0};
        int texW[2] = {0, 0}, texH[2] = {0, 0};  // texel sizes as allocated
        int current = -1;                        // the texture holding the newest picture
        int pictureW = 0, pictureH = 0;          // its size in pixels
    };

    bool makeCurrent();            // makes the context, and the GL objects, on first use
    void initializeGL();
    void releaseGL();
    void paintWindow();           // draws into the surface and shows it
    void render(int width, int height, qreal dpr);
    void drawBorder(const QRect &device, bool selected);
    bool upload(TileTextures &t, const WQPicture &picture);
    void drawVideo(const QRect &device, const TileTextures &t);

    std::vector<TileTextures> m_tiles;
    Surface *m_surface = nullptr;           // owned by m_container
    QWidget *m_container = nullptr;         // child widget holding the surface
    std::unique_ptr<QOpenGLContext> m_context;
    bool m_contextFailed = false;
    std::unique_ptr<QOpenGLShaderProgram> m_program;
    QOpenGLExtraFunctions *m_extra = nullptr;  // with sampler objects, else null
    unsigned int m_nearest = 0;                // unfiltered sampler for the luma reads
    bool m_glReady = false;
};
