/*
 * Draws a set of tile widgets into one native OpenGL window that lies under them. The canvas owns
 * a Surface window inside a container widget, and the Surface's expose and update-request events
 * call paintWindow. paintWindow makes the lazily created context current and calls render. render
 * clears the whole target, then for each registered tile that is visible and overlaps the canvas
 * it clears a border, uploads the tile's picture when needed and draws it through the YUYV-to-RGB
 * shader; a final QPainter pass adds every drawn tile's overlays. grabFramebuffer runs the same
 * render into an offscreen framebuffer; GL objects are made in initializeGL and freed in
 * releaseGL.
 */
#include "TileCanvas.h"

#include <QExposeEvent>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLPaintDevice>
#include <QOpenGLShaderProgram>
#include <QPainter>
#include <QResizeEvent>
#include <QVector2D>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "OpenDisplay.h"
#include "WQLog.h"

namespace {

// Positions arrive already in clip space. aPos and aTex get locations 0 and 1 before linking in
// initializeGL, which is what drawVideo's glVertexAttribPointer calls assume.
const char *kVertexShader = R"(
attribute vec2 aPos;
attribute vec2 aTex;
varying vec2 vTex;
void main() {
    vTex = aTex;
    gl_Position = vec4(aPos, 0.0, 1.0);
}
)";

// The texture holds two pixels per texel: r = Y0, g = U, b = Y1, a = V.
// Luma is filtered bilinearly by hand from texel centres (the hardware filter
// would mix Y0 with U); chroma comes from the hardware's linear filter.
// BT.601 video range, as cameras send it. uLuma is the same texture; where the
// context has sampler objects it is read without filtering (the same values
// at texel centres, for a quarter of the work of a software renderer).
const char *kFragmentShader = R"(
#ifdef GL_ES
precision highp float;
#endif
uniform sampler2D uTex;
uniform sampler2D uLuma;
uniform vec2 uSize;
uniform float uTexW;
varying vec2 vTex;
float lumaAt(float px, float row) {
    float texel = floor(px * 0.5);
    vec4 t = texture2D(uLuma, vec2((texel + 0.5) / uTexW, (row + 0.5) / uSize.y));
    return mod(px, 2.0) < 0.5 ? t.r : t.b;
}
void main() {
    vec2 p = vTex * uSize - 0.5;
    vec2 p0 = floor(p);
    vec2 f = p - p0;
    vec2 p1 = clamp(p0 + 1.0, vec2(0.0), uSize - 1.0);
    p0 = clamp(p0, vec2(0.0), uSize - 1.0);
    float y = mix(mix(lumaAt(p0.x, p0.y), lumaAt(p1.x, p0.y), f.x),
                  mix(lumaAt(p0.x, p1.y), lumaAt(p1.x, p1.y), f.x), f.y);
    vec4 c = texture2D(uTex, vTex);
    float u = c.g - 0.5;
    float v = c.a - 0.5;
    y = 1.164384 * (y - 0.0627451);
    gl_FragColor = vec4(clamp(vec3(y + 1.596027 * v,
                                   y - 0.391762 * u - 0.812968 * v,
                                   y + 2.017232 * u), 0.0, 1.0), 1.0);
}
)";

}  // namespace

// The native window the canvas draws into. It takes no input: clicks, wheel
// turns and key presses go to the widgets under the canvas.
class TileCanvas::Surface : public QWindow {
public:
    // The back pointer is not owned; the canvas destructor deletes this window, through its
    // container, before anything the window reads while painting.
    explicit Surface(TileCanvas *canvas) : m_canvas(canvas) {
        setSurfaceType(QSurface::OpenGLSurface);
        setFlags(flags() | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    }

protected:
    // Paints only while exposed, so an event that hides the window draws nothing.
    void exposeEvent(QExposeEvent *) override {
        if (isExposed())
            m_canvas->paintWindow();
    }
    // Only schedules an UpdateRequest, so the repaint reads the new size in paintWindow.
    void resizeEvent(QResizeEvent *) override { requestUpdate(); }
    // UpdateRequest, which redraw triggers through requestUpdate, is handled here and not passed
    // on to QWindow::event.
    bool event(QEvent *event) override {
        if (event->type() == QEvent::UpdateRequest) {
            if (isExposed())
                m_canvas->paintWindow();
            return true;
        }
        return QWindow::event(event);
    }

private:
    TileCanvas *m_canvas;
};

// The container is a child widget that holds the native window; resizeEvent keeps it covering the
// canvas.
TileCanvas::TileCanvas(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tileCanvas"));
    // Clicks belong to what lies under the canvas's place (the grid).
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_surface = new Surface(this);
    m_container = QWidget::createWindowContainer(m_surface, this);
    m_container->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_container->setGeometry(rect());
    // Stacks the canvas below its sibling widgets.
    lower();
}

// GL objects are freed only if they were made and the context can still be made current; otherwise
// no GL call is made here.
TileCanvas::~TileCanvas() {
    if (m_glReady && makeCurrent()) {
        releaseGL();
        m_context->doneCurrent();
    }
    // The surface goes before the context it was drawn with, and before the
    // tiles' state it reads while painting.
    delete m_container;
    // The surface belonged to the container, so both pointers go null together, and redraw then
    // does nothing.
    m_container = nullptr;
    m_surface = nullptr;
    m_program.reset();
    m_context.reset();
    // Tiles are QPointers, so a tile already deleted reads null here; a live tile still pointing
    // at this canvas is cut loose.
    for (TileTextures &t : m_tiles) {
        if (t.tile && t.tile->m_canvas == this)
            t.tile->m_canvas = nullptr;
    }
}

void TileCanvas::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    m_container->setGeometry(rect());
}

void TileCanvas::redraw() {
    if (m_surface)
        m_surface->requestUpdate();
}

QOpenGLContext *TileCanvas::context() const { return m_context.get(); }

// A context that once failed is never tried again, so a display without OpenGL does not pay for a
// failed creation on every repaint.
bool TileCanvas::makeCurrent() {
    // The native window exists once the canvas's window has been shown.
    if (!m_surface || !m_surface->handle() || m_contextFailed)
        return false;
    if (m_context)
        return m_context->makeCurrent(m_surface);
    auto context = std::make_unique<QOpenGLContext>();
    // The context takes the surface's requested format, so the two match.
    context->setFormat(m_surface->requestedFormat());
    if (!context->create() || !context->makeCurrent(m_surface)) {
        WQLog("video tiles: no OpenGL context for the tiles' surface");
        m_contextFailed = true;
        return false;
    }
    m_context = std::move(context);
    // Runs once per context, while it is current. If the shader fails, m_glReady stays false but
    // the context is kept: borders and overlays still draw, video does not.
    initializeGL();
    return true;
}

QImage TileCanvas::grabFramebuffer() {
    if (!makeCurrent())
        return QImage();
    const qreal dpr = m_surface->devicePixelRatio();
    // Example: a 641 × 480 canvas at ratio 1.5 gives lround(961.5) = 962 by 720 device pixels.
    const QSize size(static_cast<int>(std::lround(width() * dpr)), static_cast<int>(std::lround(height() * dpr)));
    if (size.isEmpty())
        return QImage();
    QImage image;
    {
        // The framebuffer object is scoped so it is destroyed while the context is still current.
        QOpenGLFramebufferObject target(size);
        if (!target.bind())
            return QImage();
        // render takes each tile's paint state, so a grab consumes freshness that the screen would
        // otherwise have shown.
        render(size.width(), size.height(), dpr);
        image = target.toImage();
        target.release();
    }
    image.setDevicePixelRatio(dpr);
    // A picture the grab took as fresh is drawn on screen as well.
    redraw();
    return image;
}

void TileCanvas::paintWindow() {
    if (!makeCurrent())
        return;
    const qreal dpr = m_surface->devicePixelRatio();
    // Binding the context's default framebuffer makes the window the target, whatever was bound
    // before.
    glBindFramebuffer(GL_FRAMEBUFFER, m_context->defaultFramebufferObject());
    render(static_cast<int>(std::lround(m_surface->width() * dpr)),
           static_cast<int>(std::lround(m_surface->height() * dpr)), dpr);
    // Presents the frame; the window size, not the widget size, sets the viewport.
    m_context->swapBuffers(m_surface);
}

// The probe result is cached after the first real probe. Without a QGuiApplication the call
// returns false without caching, so a later call still probes.
bool TileCanvas::openGLUsable() {
    static int usable = -1;
    if (usable < 0) {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            return false;
        QOpenGLContext probe;
        QOffscreenSurface surface;
        bool ok = probe.create();
        if (ok) {
            surface.setFormat(probe.format());
            surface.create();
            // Usable means a context was created and could be made current on an offscreen surface
            // of its own format.
            ok = surface.isValid() && probe.makeCurrent(&surface);
            if (ok)
                probe.doneCurrent();
        }
        usable = ok ? 1 : 0;
    }
    return usable == 1;
}

// Null and duplicate tiles are ignored; the order of m_tiles is the drawing order.
void TileCanvas::addTile(OpenDisplay *tile) {
    if (!tile)
        return;
    for (const TileTextures &t : m_tiles)
        if (t.tile == tile)
            return;
    TileTextures t;
    t.tile = tile;
    m_tiles.push_back(t);
    tile->setCanvas(this);
}

void TileCanvas::removeTile(OpenDisplay *tile) {
    auto it = std::find_if(m_tiles.begin(), m_tiles.end(), [tile](const TileTextures &t) { return t.tile == tile; });
    if (it == m_tiles.end())
        return;
    // glDeleteTextures ignores zero names, so an entry with only one texture made can pass both.
    if (m_glReady && (it->texture[0] || it->texture[1]) && makeCurrent())
        glDeleteTextures(2, it->texture);
    m_tiles.erase(it);
    // The tile's old area is cleared black by the next render.
    redraw();
}

// For the canvas's parent, its rectangle moved by the canvas's position; otherwise both are mapped
// through the shared top-level window. Example: a tile at (100, 50) and a canvas at (10, 10) give
// a rectangle at (90, 40). A tile in another window gets an empty rectangle, which render skips.
QRect TileCanvas::tileRect(const OpenDisplay *tile) const {
    if (!tile)
        return QRect();
    if (tile == parentWidget())
        return QRect(QPoint(0, 0), tile->size()).translated(-pos());
    QWidget *top = window();
    if (tile->window() != top)
        return QRect();
    const QPoint at = tile->mapTo(top, QPoint(0, 0)) - mapTo(top, QPoint(0, 0));
    return QRect(at, tile->size());
}

// ---------------------------------------------------------------- OpenGL

void TileCanvas::releaseGL() {
    // Needs the context current. Each entry is reset but keeps its tile, so current becomes -1 and
    // the picture is uploaded again on its next draw.
    for (TileTextures &t : m_tiles) {
        if (t.texture[0] || t.texture[1])
            glDeleteTextures(2, t.texture);
        t = TileTextures{t.tile};
    }
    m_program.reset();
    if (m_extra && m_nearest)
        m_extra->glDeleteSamplers(1, &m_nearest);
    m_nearest = 0;
    m_extra = nullptr;
    m_glReady = false;
}

// Fixed state is set once here; render disables blending and scissoring again every pass because
// the overlays' QPainter may change them.
void TileCanvas::initializeGL() {
    initializeOpenGLFunctions();

    glDisable(GL_DITHER);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_DEPTH_TEST);
    glClearColor(0, 0, 0, 1);

    m_program = std::make_unique<QOpenGLShaderProgram>();
    bool ok = m_program->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader) &&
              m_program->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader);
    m_program->bindAttributeLocation("aPos", 0);
    m_program->bindAttributeLocation("aTex", 1);
    ok = ok && m_program->link();
    if (!ok) {
        WQLog("video tiles: shader failed: %s", m_program->log().toUtf8().constData());
        m_program.reset();
    }
    // Every tile starts without textures, so each uploads on its next draw.
    for (TileTextures &t : m_tiles)
        t = TileTextures{t.tile};
    m_extra = nullptr;
    m_nearest = 0;
    const QSurfaceFormat f = context()->format();
    // Sampler objects are used only on desktop GL 3.3 or later, or with the extension; otherwise
    // m_extra stays null and uLuma reads through the texture's own linear filter.
    if (!context()->isOpenGLES() && (f.version() >= qMakePair(3, 3) ||
                                     context()->hasExtension(QByteArrayLiteral("GL_ARB_sampler_objects")))) {
        m_extra = context()->extraFunctions();
        m_extra->glGenSamplers(1, &m_nearest);
        m_extra->glSamplerParameteri(m_nearest, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        m_extra->glSamplerParameteri(m_nearest, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        m_extra->glSamplerParameteri(m_nearest, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        m_extra->glSamplerParameteri(m_nearest, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    m_glReady = m_program != nullptr;
}

// W and H are the target's size in device pixels. All GL drawing of all tiles finishes before the
// QPainter starts, so GL calls and painter state never interleave.
void TileCanvas::render(int W, int H, qreal dpr) {
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glViewport(0, 0, W, H);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    // What the overlay pass needs, with the paint state already taken.
    struct Drawn {
        OpenDisplay *tile;
        QRect area;
        OpenDisplay::PaintState state;
    };
    std::vector<Drawn> drawn;
    drawn.reserve(m_tiles.size());
    const QRect bounds = rect();
    for (TileTextures &t : m_tiles) {
        OpenDisplay *tile = t.tile;
        // A hidden tile keeps its newest picture: taken, and uploaded, only
        // when it is drawn.
        if (!tile || !tile->isVisible())
            continue;
        const QRect area = tileRect(tile);
        if (area.isEmpty() || !area.intersects(bounds))
            continue;
        // Taken only for a tile that is about to be drawn.
        const OpenDisplay::PaintState st = tile->takePaintState();
        // Device pixels, OpenGL's origin at the bottom left.
        const int x0 = static_cast<int>(std::lround(area.x() * dpr));
        // Each edge is rounded on its own, so a neighbour whose edge uses the same value meets
        // this tile without a gap. Example: y 10, height 100, ratio 1.5, H 720 gives y0 15, y1
        // 165, a device rectangle at y 555 that is 150 pixels high.
        const int x1 = static_cast<int>(std::lround((area.x() + area.width()) * dpr));
        const int y0 = static_cast<int>(std::lround(area.y() * dpr));
        const int y1 = static_cast<int>(std::lround((area.y() + area.height()) * dpr));
        const QRect device(x0, H - y1, x1 - x0, y1 - y0);
        drawBorder(device, st.selected);
        // Uploads a fresh picture, or any picture while no texture holds one. A failed upload
        // leaves the previous picture in place.
        if (m_glReady && (st.fresh || t.current < 0) && tile->m_picture)
            upload(t, *tile->m_picture);
        // Only a picture actually drawn while fresh counts toward m_picturesShown.
        if (!st.cleared && st.haveSize && t.current >= 0) {
            drawVideo(device, t);
            if (st.fresh)
                ++tile->m_picturesShown;
        }
        drawn.push_back({tile, area, st});
    }
    // drawBorder and drawVideo leave a per-tile scissor or viewport, so the full target is
    // restored before the painter starts.
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, W, H);

    if (drawn.empty())
        return;
    // With the device pixel ratio set, painter coordinates are logical canvas coordinates, the
    // same ones as each tile's area.
    QOpenGLPaintDevice device(QSize(W, H));
    device.setDevicePixelRatio(dpr);
    QPainter painter(&device);
    for (const Drawn &d : drawn)
        d.tile->drawOverlays(painter, d.area, d.state);
}

// Four one-pixel strips are cleared with scissoring. Example: d at (0, 555), 150 × 150, clears
// rows 555 and 704 and columns 0 and 149.
void TileCanvas::drawBorder(const QRect &d, bool selected) {
    // The area inside is black already (the whole canvas was cleared); only
    // the outermost ring of the tile's pixels takes the border colour.
    if (d.width() <= 0 || d.height() <= 0)
        return;
    const QColor c = selected ? OpenDisplay::selectedBorderColor() : OpenDisplay::borderColor();
    glEnable(GL_SCISSOR_TEST);
    glClearColor(c.redF(), c.greenF(), c.blueF(), 1);
    const QRect edges[] = {
        QRect(d.x(), d.y(), d.width(), 1),
        QRect(d.x(), d.y() + d.height() - 1, d.width(), 1),
        QRect(d.x(), d.y(), 1, d.height()),
        QRect(d.x() + d.width() - 1, d.y(), 1, d.height()),
    };
    for (const QRect &e : edges) {
        glScissor(e.x(), e.y(), e.width(), e.height());
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 1);
}

bool TileCanvas::upload(TileTextures &t, const WQPicture &picture) {
    const int w = picture.width, h = picture.height;
    if (w <= 0 || h <= 0)
        return false;
    // Each texel holds two pixels, so an odd width rounds up. Example: width 641 gives 321 texels
    // a row and needs 321 × 4 × 480 = 616,320 bytes for 480 rows; pixel 5 is texel 2's b.
    const int tw = (w + 1) / 2, th = h;
    if (picture.bytes.size() < static_cast<size_t>(tw) * 4 * static_cast<size_t>(th))
        return false;
    // The other texture than the one the last draw read: writing it never
    // waits for that draw to finish.
    const int next = t.current < 0 ? 0 : 1 - t.current;
    // A slot is created on first use with linear filtering, which the shader's chroma read relies
    // on.
    if (!t.texture[next]) {
        glGenTextures(1, &t.texture[next]);
        glBindTexture(GL_TEXTURE_2D, t.texture[next]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    } else {
        glBindTexture(GL_TEXTURE_2D, t.texture[next]);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Storage is reallocated only when this slot's size differs; a same-size picture overwrites it
    // in place.
    if (tw != t.texW[next] || th != t.texH[next]) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, picture.bytes.data());
        t.texW[next] = tw;
        t.texH[next] = th;
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, tw, th, GL_RGBA, GL_UNSIGNED_BYTE, picture.bytes.data());
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    // Only a successful upload flips the slot: -1 to 0, then 1, 0, 1 and so on.
    t.current = next;
    t.pictureW = w;
    t.pictureH = h;
    return true;
}

void TileCanvas::drawVideo(const QRect &d, const TileTextures &t) {
    // The video sits inside the one-pixel border, so a tile needs more than 2 device pixels each
    // way.
    if (!m_glReady || t.current < 0 || d.width() <= 2 || d.height() <= 2)
        return;
    // The picture fills the tile inside the border whatever its aspect ratio;
    // its first row at the top.
    static const GLfloat pos[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    static const GLfloat tex[] = {0, 1, 1, 1, 0, 0, 1, 0};
    // Inset by one pixel on every side, inside the border drawDorder cleared.
    glViewport(d.x() + 1, d.y() + 1, d.width() - 2, d.height() - 2);
    m_program->bind();
    // Both samplers read the same texture: unit 0 with linear filtering for chroma, unit 1 for
    // luma, without filtering where a sampler object exists.
    m_program->setUniformValue("uTex", 0);
    m_program->setUniformValue("uLuma", 1);
    m_program->setUniformValue("uSize", QVector2D(float(t.pictureW), float(t.pictureH)));
    // The texel width lumaAt divides by; it can be half a pixel wider than uSize.x / 2 when the
    // width is odd.
    m_program->setUniformValue("uTexW", float(t.texW[t.current]));
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, t.texture[t.current]);
    if (m_extra)
        m_extra->glBindSampler(1, m_nearest);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, t.texture[t.current]);
    // Vertices come from client memory, whatever buffer the overlays' painter
    // left bound.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, pos);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, tex);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // State is put back so the next tile and the overlay painter start from unbound textures, no
    // sampler and unit 0 active.
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (m_extra)
        m_extra->glBindSampler(1, 0);
    glActiveTexture(GL_TEXTURE0);
    m_program->release();
}
