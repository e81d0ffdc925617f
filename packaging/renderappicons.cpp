// Draws the tools' application icons for the desktop's icon theme:
//   dravion-render-icons DIR SIZE...
// writes DIR/SIZExSIZE/apps/pelorin.png and DIR/SIZExSIZE/apps/quillet.png for each size.
// pelorin: a blue tag card with a white antenna loop and a yellow chip; quillet: a white sheet
// listing event lines with green and red marks. Every edge lies on the pixel grid, so that the
// small sizes stay sharp.

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QRect>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

const QColor outline(0x20, 0x20, 0x20);
const QColor cardBlue(0x1f, 0x5f, 0xbf);
const QColor white(0xff, 0xff, 0xff);
const QColor chipYellow(0xf0, 0xc0, 0x20);
const QColor markGreen(0x20, 0xa0, 0x40);
const QColor markRed(0xc0, 0x30, 0x30);

// A length of the 32-pixel design at another size, whole pixels, at least `least`.
int scaled(int size, double length32, int least = 1)
{
    return std::max(least, qRound(length32 * size / 32.0));
}

// A filled rectangle, its corners rounded from 48 pixels up (where a rounding shows).
void fillShape(QPainter& p, const QRect& r, int radius, const QColor& colour)
{
    if (radius <= 0) {
        p.fillRect(r, colour);
        return;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(r), radius, radius);
}

// The outline of a rectangle, `width` pixels thick, inside `r`.
void frame(QPainter& p, const QRect& r, int width, const QColor& colour)
{
    p.fillRect(r.x(), r.y(), r.width(), width, colour);
    p.fillRect(r.x(), r.bottom() - width + 1, r.width(), width, colour);
    p.fillRect(r.x(), r.y(), width, r.height(), colour);
    p.fillRect(r.right() - width + 1, r.y(), width, r.height(), colour);
}

// The width of the design's one-pixel lines: whole multiples only, so that the turns of the
// antenna keep equal gaps.
int lineWidth(int size)
{
    return std::max(1, size / 32);
}

void drawTagCard(QPainter& p, int size)
{
    const int line = lineWidth(size);
    const int radius = size >= 48 ? scaled(size, 2) : 0;
    const QRect card(scaled(size, 3), scaled(size, 6), size - 2 * scaled(size, 3),
                     size - 2 * scaled(size, 6));
    fillShape(p, card, radius, outline);
    fillShape(p, card.adjusted(line, line, -line, -line), std::max(0, radius - line), cardBlue);

    // The antenna: concentric white turns around the chip, one turn per 4 pixels of the card's
    // height that the chip leaves.
    const int loops = size < 20 ? 1 : size < 28 ? 2 : 3;
    const int margin = line + (size < 32 ? line : 2 * line);
    QRect turn = card.adjusted(margin, margin, -margin, -margin);
    for (int k = 0; k < loops; ++k) {
        frame(p, turn, line, white);
        turn.adjust(2 * line, 2 * line, -2 * line, -2 * line);
    }

    // The chip in the middle of the innermost turn, joined to it by two white leads.
    const QRect inner = turn.adjusted(-line, -line, line, line); // inside the last turn drawn
    const int chipWidth = std::min(scaled(size, 4, 2), inner.width() - 2 * line);
    const int chipHeight = std::min(scaled(size, 4, 2), inner.height());
    QRect chip(0, 0, chipWidth, chipHeight);
    chip.moveLeft(inner.x() + (inner.width() - chipWidth) / 2);
    chip.moveTop(inner.y() + (inner.height() - chipHeight) / 2);
    if (size >= 32) {
        const int leadHeight = line;
        const int leadTop = chip.y() + (chipHeight - leadHeight) / 2;
        p.fillRect(inner.x(), leadTop, chip.x() - inner.x(), leadHeight, white);
        p.fillRect(chip.right() + 1, leadTop, inner.right() - chip.right(), leadHeight, white);
    }
    p.fillRect(chip, chipYellow);
}

void drawEventSheet(QPainter& p, int size)
{
    const int line = lineWidth(size);
    const int radius = size >= 48 ? scaled(size, 1.5) : 0;
    const QRect sheet(scaled(size, 2), scaled(size, 3), size - 2 * scaled(size, 2),
                      size - 2 * scaled(size, 3));
    fillShape(p, sheet, radius, outline);
    fillShape(p, sheet.adjusted(line, line, -line, -line), std::max(0, radius - line), white);

    // Event lines: a coloured mark (green, red, green, ...) and a dark text line beside it.
    const int rows = size < 20 ? 3 : 4;
    const int mark = scaled(size, 3, 2);
    const int text = std::max(1, mark / 3);
    const QRect inner = sheet.adjusted(line, line, -line, -line);
    const int gap = (inner.height() - rows * mark) / (rows + 1);
    const int first = inner.y() + (inner.height() - rows * mark - (rows - 1) * gap) / 2;
    const int left = inner.x() + std::max(1, (inner.width() * 3) / 28);
    const int textLeft = left + mark + std::max(1, mark * 2 / 3);
    const int textRight = inner.right() - std::max(1, (inner.width() * 3) / 28);
    for (int row = 0; row < rows; ++row) {
        const int top = first + row * (mark + gap);
        p.fillRect(left, top, mark, mark, row % 2 == 0 ? markGreen : markRed);
        p.fillRect(textLeft, top + (mark - text) / 2, textRight - textLeft + 1, text, outline);
    }
}

bool render(const QString& path, int size, const std::function<void(QPainter&, int)>& draw)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing, size >= 48);
        draw(p, size);
    }
    return image.save(path, "PNG");
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR SIZE...\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size < 16 || size > 1024) {
            std::fprintf(stderr, "%s: '%s' is not an icon size from 16 to 1024\n", argv[0],
                         argv[i]);
            return 2;
        }
        const QString apps = QStringLiteral("%1/%2x%2/apps").arg(dir).arg(size);
        if (!QDir().mkpath(apps) ||
            !render(apps + QStringLiteral("/pelorin.png"), size, drawTagCard) ||
            !render(apps + QStringLiteral("/quillet.png"), size, drawEventSheet)) {
            std::fprintf(stderr, "%s: cannot write the icons in %s\n", argv[0], qPrintable(apps));
            return 1;
        }
    }
    return 0;
}
