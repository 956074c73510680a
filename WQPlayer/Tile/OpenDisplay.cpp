#include "OpenDisplay.h"

#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QPainter>
#include <QVector2D>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "StatusCodes.h"
#include "WQLog.h"

namespace {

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
// BT.601 video range, as cameras send it.
const char *kFragmentShader = R"(
#ifdef GL_ES
precision highp float;
#endif
uniform sampler2D uTex;
uniform vec2 uSize;
uniform float uTexW;
varying vec2 vTex;
float lumaAt(float px, float row) {
    float texel = floor(px * 0.5);
    vec4 t = texture2D(uTex, vec2((texel + 0.5) / uTexW, (row + 0.5) / uSize.y));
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

QString ToQString(const std::string &s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

int Floor(double v) { return static_cast<int>(std::floor(v)); }

}  // namespace

const QString &OpenDisplay::recordText() {
    static const QString text = QString(QChar(0x2027)) + QStringLiteral("REC   ");
    return text;
}

OpenDisplay::OpenDisplay(QWidget *parent)
    : QOpenGLWidget(parent),
      m_title(TextOverlay::tileFont(kTitleFontSize), Qt::white),
      m_deviceName(TextOverlay::tileFont(kTitleFontSize), Qt::white),
      m_index(TextOverlay::tileFont(kIndexFontSize), Qt::white),
      m_record(TextOverlay::tileFont(kRecordFontSize), QColor::fromRgbF(1, 0, 0, 1)) {
    init();
}

OpenDisplay::OpenDisplay(const QRect &frame, QWidget *parent) : OpenDisplay(parent) { setGeometry(frame); }

void OpenDisplay::init() {
    m_record.setText(recordText());
}

OpenDisplay::~OpenDisplay() {
    // QOpenGLWidget destroys the context after this destructor: the clean-up
    // hook must not run on a half-destroyed tile.
    QObject::disconnect(m_contextHook);
    if (m_glReady && context()) {
        makeCurrent();
        if (m_texture)
            glDeleteTextures(1, &m_texture);
        m_program.reset();
        doneCurrent();
    }
}

// ---------------------------------------------------------------- GUI-thread setters

void OpenDisplay::setIndex(const QString &index) {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_indexText = index;
    }
    update();
}

void OpenDisplay::setSelected(bool selected) {
    m_selected = selected;
    update();
}

void OpenDisplay::setDisplayArea(const QRect &area) {
    setGeometry(area);
    update();
}

// ---------------------------------------------------------------- any thread

void OpenDisplay::requestRepaint() {
    // One pending repaint at a time: a fast decoder must not flood the GUI
    // thread's event queue. Queued, so the caller never waits for the GUI
    // thread; dropped by Qt if the tile goes away first.
    if (!m_repaintPosted.exchange(true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_repaintPosted = false;
                update();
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
    {
        // Copy outside the state lock, so the GUI thread's paint never waits
        // for a whole picture to be copied.
        std::lock_guard<std::mutex> producer(m_producerMutex);
        m_incoming.resize(rowOut * static_cast<size_t>(height));
        if (rowIn == rowOut) {
            std::memcpy(m_incoming.data(), picture, m_incoming.size());
        } else {
            for (int y = 0; y < height; ++y) {
                uint8_t *dst = m_incoming.data() + rowOut * static_cast<size_t>(y);
                std::memcpy(dst, picture + rowIn * static_cast<size_t>(y), rowIn);
                // The last pixel carries Y and U; V comes from the pair before it.
                dst[rowIn] = dst[rowIn - 2];
                dst[rowIn + 1] = width > 1 ? dst[rowIn - 3] : 128;
            }
        }
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_incoming.swap(m_shared);
        m_sharedW = width;
        m_sharedH = height;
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

void OpenDisplay::initializeGL() {
    initializeOpenGLFunctions();
    // A new context (the tile moved to another window) needs its own objects.
    QObject::disconnect(m_contextHook);
    m_contextHook = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
        makeCurrent();
        if (m_texture)
            glDeleteTextures(1, &m_texture);
        m_texture = 0;
        m_program.reset();
        m_glReady = false;
        m_textureW = m_textureH = 0;
        m_textureStale = !m_picture.empty();
        doneCurrent();
    });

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
        WQLog("video tile: shader failed: %s", m_program->log().toUtf8().constData());
        m_program.reset();
    }

    glGenTextures(1, &m_texture);
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    m_textureW = m_textureH = 0;
    m_textureStale = !m_picture.empty();
    m_glReady = m_program != nullptr;
}

void OpenDisplay::resizeGL(int, int) {
    // The viewport is set for every draw.
}

void OpenDisplay::paintGL() {
    bool cleared, recording, showTitle, haveSize;
    QString titleText, deviceText, indexText;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_sharedFresh) {
            m_shared.swap(m_picture);
            m_pictureW = m_sharedW;
            m_pictureH = m_sharedH;
            m_sharedFresh = false;
            m_textureStale = true;
        }
        cleared = m_cleared;
        recording = m_recording;
        showTitle = m_showTitle;
        haveSize = static_cast<int>(m_texSize.width()) > 0 && static_cast<int>(m_texSize.height()) > 0;
        titleText = m_titleText;
        deviceText = m_deviceText;
        indexText = m_indexText;
    }
    m_title.setText(titleText);
    m_deviceName.setText(deviceText);
    m_index.setText(indexText);

    const qreal dpr = devicePixelRatioF();
    const int w = static_cast<int>(std::lround(width() * dpr));
    const int h = static_cast<int>(std::lround(height() * dpr));
    drawBorder(w, h, m_selected.load());
    if (m_textureStale)
        uploadPicture();
    if (!cleared && haveSize)
        drawVideo(w, h);
    drawText(width(), height(), cleared, recording, showTitle);
}

void OpenDisplay::drawBorder(int w, int h, bool selected) {
    glViewport(0, 0, w, h);
    const QColor c = selected ? selectedBorderColor() : borderColor();
    glClearColor(c.redF(), c.greenF(), c.blueF(), 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (w > 2 && h > 2) {
        // Everything but the outermost ring of pixels back to black.
        glEnable(GL_SCISSOR_TEST);
        glScissor(1, 1, w - 2, h - 2);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
    }
}

void OpenDisplay::uploadPicture() {
    m_textureStale = false;
    if (!m_glReady || m_picture.empty() || m_pictureW <= 0 || m_pictureH <= 0)
        return;
    const int tw = (m_pictureW + 1) / 2, th = m_pictureH;
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (tw != m_textureW || th != m_textureH) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, m_picture.data());
        m_textureW = tw;
        m_textureH = th;
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, tw, th, GL_RGBA, GL_UNSIGNED_BYTE, m_picture.data());
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void OpenDisplay::drawVideo(int w, int h) {
    if (!m_glReady || m_textureW == 0 || m_textureH == 0 || w <= 2 || h <= 2)
        return;
    // The picture fills the tile inside the border whatever its aspect ratio;
    // its first row at the top.
    static const GLfloat pos[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    static const GLfloat tex[] = {0, 1, 1, 1, 0, 0, 1, 0};
    glViewport(1, 1, w - 2, h - 2);
    m_program->bind();
    m_program->setUniformValue("uTex", 0);
    m_program->setUniformValue("uSize", QVector2D(float(m_pictureW), float(m_pictureH)));
    m_program->setUniformValue("uTexW", float(m_textureW));
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, pos);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, tex);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glBindTexture(GL_TEXTURE_2D, 0);
    m_program->release();
    glViewport(0, 0, w, h);
}

void OpenDisplay::drawText(int w, int h, bool cleared, bool recording, bool showTitle) {
    QPainter painter(this);
    // Overlay coordinates: origin top left, y down, in pixels.
    if (!m_title.isEmpty())
        m_title.draw(painter, 5, 5);
    if (!m_deviceName.isEmpty() && showTitle) {
        const QSizeF s = m_deviceName.textSize();
        m_deviceName.draw(painter, Floor(w - s.width() - 5), Floor(h - s.height()));
    }
    if (cleared && m_title.isEmpty() && m_deviceName.isEmpty() && !m_index.isEmpty()) {
        const QSizeF s = m_index.textSize();
        m_index.draw(painter, Floor(w / 2.0 - s.width() / 2), Floor(h / 2.0 - s.height() / 2));
    }
    if (recording) {
        const QSizeF s = m_record.textSize();
        m_record.draw(painter, Floor(w - s.width() - 5), 5);
    }
}
