#pragma once
// One line of text drawn over a video tile: rendered once, antialiased, into a
// transparent image with a margin of 4 pixels left and right and 2 above and
// below, then drawn with its top-left corner at a point, so the visible text
// starts 4 pixels right of and 2 pixels below that point.
//
// Used on the GUI thread only.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QSizeF>
#include <QString>

class QPainter;

class TextOverlay {
public:
    TextOverlay(const QFont &font, const QColor &color);

    // A new text makes a new image at the next draw; the same text keeps it.
    void setText(const QString &text);
    const QString &text() const { return m_text; }
    bool isEmpty() const { return m_text.isEmpty(); }

    // Size of the text itself (advance width × line height), without margins:
    // what the tile positions the overlay by.
    QSizeF textSize() const { return m_textSize; }
    // The rendered image: text size plus the margins, rounded up.
    const QImage &image();
    // Draws the image with its top-left corner at (x, y), blended over what is there.
    void draw(QPainter &painter, double x, double y);

    static constexpr int kMarginX = 4;
    static constexpr int kMarginY = 2;

    // The fonts of the tile's overlays: Palatino's metric twin (URW P052) or
    // the nearest serif, at a size in pixels.
    static QFont tileFont(int pixelSize);

private:
    QFont m_font;
    QColor m_color;
    QString m_text;
    QSizeF m_textSize;
    QImage m_image;  // null until drawn
};
