/*
 * Measures one text line and renders it lazily into a cached transparent image: setText measures
 * and drops the cache, image() renders on first need, and draw() blits the image.
 */
#include "TextOverlay.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStringList>

#include <cmath>

TextOverlay::TextOverlay(const QFont &font, const QColor &color) : m_font(font), m_color(color) {}

void TextOverlay::setText(const QString &text) {
    // An unchanged text keeps its cached image and size.
    if (text == m_text)
        return;
    m_text = text;
    m_image = QImage();
    if (m_text.isEmpty()) {
        m_textSize = QSizeF();
        return;
    }
    QFontMetricsF fm(m_font);
    m_textSize = QSizeF(fm.horizontalAdvance(m_text), fm.height());
}

const QImage &TextOverlay::image() {
    if (m_image.isNull() && !m_text.isEmpty()) {
        // The text size is rounded up, then widened by the margins: 30.2 × 17 gives a 39 × 21
        // image.
        const int w = static_cast<int>(std::ceil(m_textSize.width())) + 2 * kMarginX;
        const int h = static_cast<int>(std::ceil(m_textSize.height())) + 2 * kMarginY;
        m_image = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
        m_image.fill(Qt::transparent);
        QPainter p(&m_image);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setRenderHint(QPainter::TextAntialiasing, true);
        p.setFont(m_font);
        p.setPen(m_color);
        QFontMetricsF fm(m_font);
        // The baseline sits one ascent below the top margin, so the line's top lands on that
        // margin.
        p.drawText(QPointF(kMarginX, kMarginY + fm.ascent()), m_text);
    }
    return m_image;
}

void TextOverlay::draw(QPainter &painter, double x, double y) {
    const QImage &img = image();
    // An empty text leaves the image null, so nothing is drawn.
    if (img.isNull())
        return;
    // Premultiplied source over: factors one and one-minus-source-alpha.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QPointF(x, y), img);
}

QFont TextOverlay::tileFont(int pixelSize) {
    QFont font;
    font.setFamilies(QStringList{QStringLiteral("P052"), QStringLiteral("Palatino"), QStringLiteral("serif")});
    font.setStyleHint(QFont::Serif);
    font.setPixelSize(pixelSize);
    return font;
}
