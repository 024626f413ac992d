// Draws the program's icons (48 x 48 tool buttons, the window icon) and the
// splash picture into the directory given as argument. Run through
// scripts/make-icons.sh; the PNGs are committed under icons/.

#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRandomGenerator>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

const QColor ink(40, 44, 52);

using Drawing = std::function<void(QPainter&)>;

// A new QImage's memory is not initialised, so it is cleared to transparent before painting.
QImage canvas(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A rounded tile in the kind's colour, a pictogram, and a short label below.
QImage tool(const QColor& tile, const QString& label, const Drawing& pictogram)
{
    QImage image = canvas(48, 48);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, 48);
    fill.setColorAt(0, tile.lighter(135));
    fill.setColorAt(1, tile);
    p.setPen(QPen(tile.darker(150), 1));
    p.setBrush(fill);
    // Inset by 1.5 so the one-pixel border falls on pixel centres and stays inside the 48-pixel
    // image.
    p.drawRoundedRect(QRectF(1.5, 1.5, 45, 45), 7, 7);
    // Saved and restored so a pictogram's pens, brushes and transforms, such as drawRuler's
    // rotation, do not reach the label.
    p.save();
    pictogram(p);
    p.restore();
    if (!label.isEmpty()) {
        QFont font("DejaVu Sans");
        font.setPixelSize(10);
        font.setBold(true);
        p.setFont(font);
        p.setPen(Qt::white);
        // The label strip spans y 34 to 46, below the pictograms of the labelled tiles.
        p.drawText(QRectF(0, 34, 48, 12), Qt::AlignCenter, label);
    }
    return image;
}

QPen pen(const QColor& colour, double width)
{
    // Round caps and joins keep short strokes and corners smooth at this small size.
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void axes(QPainter& p)
{
    // The two axes meet at (9, 32), the corner every plot pictogram starts from.
    p.setPen(pen(Qt::white, 1.6));
    p.drawLine(QPointF(9, 6), QPointF(9, 32));
    p.drawLine(QPointF(9, 32), QPointF(40, 32));
}

void drawLin(QPainter& p)
{
    axes(p);
    p.setPen(pen(QColor(255, 230, 120), 2.2));
    p.drawLine(QPointF(11, 29), QPointF(38, 9));
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    // Four dots along the line, from (14, 26.5) for k = 0 to (36.5, 10) for k = 3.
    for (int k = 0; k < 4; ++k) p.drawEllipse(QPointF(14 + 7.5 * k, 26.5 - 5.5 * k), 2.2, 2.2);
}

void drawMtf(QPainter& p)
{
    axes(p);
    QPainterPath curve;
    for (int k = 0; k <= 30; ++k) {
        const double x = 10 + k;
        // At k = 0 the curve is at y 8, near the top; at k = 30 the exponential is about 0.005, so
        // y is about 30.9, just above the axis.
        const double y = 8 + 23 * (1 - std::exp(-std::pow(k / 13.0, 2)));
        k == 0 ? curve.moveTo(x, y) : curve.lineTo(x, y);
    }
    p.setPen(pen(QColor(255, 230, 120), 2.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(curve);
}

void drawNps(QPainter& p)
{
    // A fixed seed gives the same grey pattern on every run, so the drawn PNGs do not change from
    // one run to the next.
    QRandomGenerator random(7);
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 8; ++c) {
            // Greys from 90 to 239, in an 8 by 6 grid of 4-pixel cells filling the 32 by 24 frame
            // drawn below.
            const int g = 90 + int(random.bounded(150));
            p.fillRect(QRectF(8 + 4 * c, 7 + 4 * r, 4, 4), QColor(g, g, g));
        }
    }
    p.setPen(pen(Qt::white, 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(8, 7, 32, 24));
}

void drawSnr(QPainter& p)
{
    p.setPen(pen(Qt::white, 1.2));
    p.setBrush(QColor(200, 200, 200));
    p.drawRect(QRectF(9, 6, 30, 26));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 90, 90));
    p.drawRect(QRectF(18, 13, 12, 12));
}

void drawRep(QPainter& p)
{
    // Drawn back to front: k = 2 at (19, 13) in grey 210 first, then k = 0 at (9, 5) in grey 150
    // on top.
    for (int k = 2; k >= 0; --k) {
        p.setPen(pen(Qt::white, 1.2));
        p.setBrush(QColor(150 + 30 * k, 150 + 30 * k, 150 + 30 * k));
        p.drawRect(QRectF(9 + 5 * k, 5 + 4 * k, 20, 16));
    }
    p.setPen(pen(QColor(255, 230, 120), 2));
    p.setBrush(Qt::NoBrush);
    // Qt takes arc angles in sixteenths of a degree: the arc starts at 30 degrees and spans 270.
    p.drawArc(QRectF(27, 18, 13, 13), 30 * 16, 270 * 16);
}

void drawLda(QPainter& p)
{
    QPainterPath breast;
    breast.moveTo(10, 5);
    // closeSubpath adds the straight edge back to (10, 5).
    breast.cubicTo(38, 6, 42, 30, 10, 32);
    breast.closeSubpath();
    p.setPen(pen(Qt::white, 1.4));
    p.setBrush(QColor(170, 170, 170));
    p.drawPath(breast);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(245, 245, 245));
    p.drawEllipse(QPointF(20, 19), 7, 5.5);
}

void drawMxy(QPainter& p)
{
    const QPolygonF plane({QPointF(6, 28), QPointF(16, 8), QPointF(42, 8), QPointF(32, 28)});
    p.setPen(pen(Qt::white, 1.4));
    p.setBrush(QColor(120, 120, 120));
    p.drawPolygon(plane);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(235, 235, 235));
    // The lighter polygon shares the plane's right edge, so only the right part of the plane is
    // lightened.
    p.drawPolygon(QPolygonF({QPointF(19, 28), QPointF(27, 8), QPointF(42, 8), QPointF(32, 28)}));
}

void drawZre(QPainter& p)
{
    for (int k = 0; k < 4; ++k) {
        // Slabs at y 27, 21, 15 and 9, each one higher and lighter than the one before.
        const double y = 27 - 6 * k;
        p.setPen(pen(Qt::white, 1.1));
        p.setBrush(QColor(110 + 35 * k, 110 + 35 * k, 110 + 35 * k));
        p.drawPolygon(QPolygonF(
            {QPointF(6, y + 4), QPointF(12, y - 1), QPointF(34, y - 1), QPointF(28, y + 4)}));
    }
    p.setPen(pen(QColor(255, 230, 120), 2));
    // An upward arrow beside the stack, its head made of two short strokes at (40, 6).
    p.drawLine(QPointF(40, 31), QPointF(40, 6));
    p.drawLine(QPointF(40, 6), QPointF(37, 10));
    p.drawLine(QPointF(40, 6), QPointF(43, 10));
}

void drawOpen(QPainter& p)
{
    p.setPen(pen(QColor(120, 80, 10), 1.4));
    p.setBrush(QColor(250, 205, 90));
    p.drawPolygon(QPolygonF({QPointF(6, 12), QPointF(17, 12), QPointF(21, 16), QPointF(40, 16),
                             QPointF(40, 38), QPointF(6, 38)}));
    p.setBrush(QColor(255, 225, 130));
    // A lighter front flap drawn over the lower part of the folder's back.
    p.drawPolygon(QPolygonF({QPointF(6, 38), QPointF(11, 22), QPointF(44, 22), QPointF(40, 38)}));
}

void arrowHead(QPainter& p, QPointF tip, QPointF dir)
{
    // side is dir turned a quarter turn; for tip (24, 5) and dir (0, -1), side is (1, 0) and the
    // base corners are (28, 10) and (20, 10).
    const QPointF side(-dir.y(), dir.x());
    p.drawPolygon(QPolygonF({tip, tip - 5 * dir + 4 * side, tip - 5 * dir - 4 * side}));
}

void drawMove(QPainter& p)
{
    p.setPen(pen(Qt::white, 2.2));
    p.drawLine(QPointF(24, 8), QPointF(24, 40));
    p.drawLine(QPointF(8, 24), QPointF(40, 24));
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    // The heads sit just beyond the line ends, at 5 and 43 against lines from 8 to 40.
    arrowHead(p, QPointF(24, 5), QPointF(0, -1));
    arrowHead(p, QPointF(24, 43), QPointF(0, 1));
    arrowHead(p, QPointF(5, 24), QPointF(-1, 0));
    arrowHead(p, QPointF(43, 24), QPointF(1, 0));
    p.setPen(pen(QColor(120, 255, 120), 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(17, 17, 14, 14));
}

void drawRuler(QPainter& p)
{
    // These transforms last until tool restores the painter.
    p.translate(24, 24);
    p.rotate(-35);
    p.setPen(pen(QColor(90, 60, 10), 1.2));
    p.setBrush(QColor(250, 215, 110));
    p.drawRect(QRectF(-20, -6, 40, 12));
    for (int k = 0; k <= 8; ++k) {
        const double x = -17 + 4.25 * k;
        // Even ticks run to the middle of the ruler, odd ones stop at -2.5, so long and short
        // ticks alternate.
        p.drawLine(QPointF(x, -6), QPointF(x, k % 2 ? -2.5 : 0));
    }
}

void drawHat(QPainter& p)
{
    p.setPen(pen(Qt::black, 1.2));
    p.setBrush(QColor(30, 30, 34));
    p.drawRect(QRectF(15, 9, 18, 20));
    p.drawEllipse(QRectF(7, 26, 34, 8));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 40, 40));
    p.drawRect(QRectF(15, 23, 18, 4));
}

void drawChart(QPainter& p)
{
    const double heights[] = {12, 22, 16, 28};
    const QColor colours[] = {QColor(110, 180, 255), QColor(120, 220, 140), QColor(255, 200, 90),
                              QColor(255, 130, 120)};
    for (int k = 0; k < 4; ++k) {
        p.setPen(pen(Qt::white, 1));
        p.setBrush(colours[k]);
        // Every bar stands on y 38, just above the base line at 39.
        p.drawRect(QRectF(8 + 8.5 * k, 38 - heights[k], 7, heights[k]));
    }
    p.setPen(pen(Qt::white, 1.6));
    p.drawLine(QPointF(6, 39), QPointF(43, 39));
}

// Source positions on an arc, their beams meeting the detector under a
// compressed breast: the geometry these images come from.
void drawGeometry(QPainter& p, QRectF area, bool beams)
{
    // The focus is 12% of the height above the bottom, and seven sources lie on an arc of radius
    // 0.78 times the height around it.
    const QPointF focus(area.center().x(), area.bottom() - area.height() * 0.12);
    const double radius = area.height() * 0.78;
    QPainterPath breast;
    const double bw = area.width() * 0.34;
    breast.moveTo(focus.x() - bw / 2, focus.y());
    breast.cubicTo(focus.x() - bw / 2, focus.y() - area.height() * 0.22, focus.x() + bw / 2,
                   focus.y() - area.height() * 0.22, focus.x() + bw / 2, focus.y());
    for (int k = -3; k <= 3; ++k) {
        // k from -3 to 3 gives angles from -22.5 to 22.5 degrees in steps of 7.5.
        const double angle = k * 7.5 * M_PI / 180.0;
        const QPointF source(focus.x() + radius * std::sin(angle),
                             focus.y() - radius * std::cos(angle));
        if (beams) {
            // The central beam is more opaque than the others; the beams are painted before the
            // breast, which then lies over them.
            QColor beam(255, 230, 140, k == 0 ? 110 : 45);
            p.setPen(Qt::NoPen);
            p.setBrush(beam);
            p.drawPolygon(QPolygonF({source, QPointF(focus.x() - bw * 0.65, focus.y()),
                                     QPointF(focus.x() + bw * 0.65, focus.y())}));
        }
        p.setPen(Qt::NoPen);
        p.setBrush(k == 0 ? QColor(255, 220, 90) : QColor(230, 230, 240));
        p.drawEllipse(source, area.height() * 0.035, area.height() * 0.035);
    }
    // The outline width follows the area but never drops below one pixel.
    p.setPen(pen(QColor(240, 240, 245), std::max(1.0, area.height() * 0.012)));
    p.setBrush(QColor(205, 190, 185));
    p.drawPath(breast);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(120, 200, 255));
    // The detector strip lies just below the focus line and is wider than the beams' base.
    p.drawRect(QRectF(focus.x() - bw * 0.8, focus.y(), bw * 1.6, area.height() * 0.05));
}

QImage windowIcon()
{
    QImage image = canvas(48, 48);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 50, 80));
    p.drawRoundedRect(QRectF(1, 1, 46, 46), 8, 8);
    drawGeometry(p, QRectF(4, 3, 40, 42), true);
    return image;
}

QImage splash()
{
    // Not cleared first, because the gradient below covers the whole image.
    QImage image(480, 300, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, 300);
    fill.setColorAt(0, QColor(28, 44, 72));
    fill.setColorAt(1, QColor(10, 16, 28));
    p.fillRect(image.rect(), fill);
    drawGeometry(p, QRectF(250, 30, 210, 250), true);
    QFont title("DejaVu Sans");
    title.setPixelSize(54);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(28, 70, 260, 70), Qt::AlignLeft | Qt::AlignVCenter, "Tovasi");
    QFont line("DejaVu Sans");
    line.setPixelSize(15);
    p.setFont(line);
    p.setPen(QColor(200, 215, 235));
    p.drawText(QRectF(30, 140, 240, 60), Qt::AlignLeft | Qt::TextWordWrap,
               "Image quality of digital breast tomosynthesis");
    p.setPen(QColor(150, 165, 190));
    p.drawText(QRectF(30, 250, 240, 24), Qt::AlignLeft | Qt::AlignVCenter, "v20180717");
    return image;
}

}  // namespace

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    // 2 for wrong usage here; 1 further down for a file that cannot be written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s icons-directory\n", argv[0]);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    const QColor measure(44, 110, 170);
    const QColor tools(80, 90, 104);
    const struct {
        const char* name;
        // name gives the file name and the label is passed to tool separately, so they may differ,
        // as SNR and SDNR do.
        QImage image;
    } icons[] = {
        {"LIN", tool(measure, "LIN", drawLin)},
        {"MTF", tool(measure, "MTF", drawMtf)},
        {"NPS", tool(measure, "NPS", drawNps)},
        {"SNR", tool(measure, "SDNR", drawSnr)},
        {"REP", tool(measure, "REP", drawRep)},
        {"LDA", tool(measure, "LDA", drawLda)},
        {"MXY", tool(measure, "MTFxy", drawMxy)},
        {"ZRE", tool(measure, "Z-RES", drawZre)},
        {"open", tool(tools, "", drawOpen)},
        {"move", tool(tools, "", drawMove)},
        {"ruler", tool(tools, "", drawRuler)},
        {"hat", tool(tools, "", drawHat)},
        {"chart", tool(tools, "", drawChart)},
        {"tovasi", windowIcon()},
        {"splash", splash()},
    };
    for (const auto& icon : icons) {
        // QImage::save picks the PNG format from the file name's suffix; the first failure stops
        // the run.
        if (!icon.image.save(dir.filePath(QString(icon.name) + ".png"))) {
            std::fprintf(stderr, "cannot write %s.png\n", icon.name);
            return 1;
        }
    }
    return 0;
}
