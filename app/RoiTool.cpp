/*
 * Keeps one ROI in shown (zoomed) pixels, built from per-kind defaults in image pixels that are
 * computed once at construction. place() starts it from a kind's default at a zoom, and rezoom()
 * scales its corner while resetting its size to the default. move() and mirror() shift it within
 * the shown size. imageRect() maps the corner back to image pixels with the default size.
 */
#include "RoiTool.h"

namespace {

// The default ROI of a kind in image pixels, from the pixel spacing ps of
// the middle file (mm per pixel).
QRect kindDefault(Measurement kind, int rows, int columns, double ps)
{
    // px gives unrounded pixels, and length rounds them: with ps 0.1 mm, px(5) is 50.0 and
    // length(5) is 50.
    auto px = [ps](double mm) { return mm / ps; };
    auto length = [&](double mm) { return qRound(px(mm)); };  // whole pixels
    switch (kind) {
        case NONE:
            return QRect();
        case LIN:
        case REP:
            return QRect(length(60), qRound((rows - px(5)) / 2), length(5), length(5));
        case MTF_H:
            return QRect(10, qRound((rows - px(25)) / 2), length(50), length(25));
        case MTF_V:
            return QRect(10, qRound((rows - px(50)) / 2), length(25), length(50));
        case NPS:
            // A fixed 1152-pixel square, centred whatever the spacing: with 2000 columns, x is
            // 424.
            return QRect(qRound((columns - 1152) / 2.0), qRound((rows - 1152) / 2.0), 1152, 1152);
        case SNR:
            return QRect(length(57.5), qRound((rows - px(5)) / 2), length(5), length(5));
        case LDA:
            return QRect(qRound((columns - px(5)) / 2), qRound((rows - px(5)) / 2), length(5),
                         length(5));
        // The in-plane kinds are placed from 15 and 25 mm, not from their own
        // sizes, so they sit off the image centre.
        case MXY_H:
            return QRect(qRound((columns - px(15)) / 2), qRound((rows - px(25)) / 2), length(25),
                         length(50));
        case MXY_V:
            return QRect(qRound((columns - px(25)) / 2), qRound((rows - px(15)) / 2), length(50),
                         length(25));
        case ZRE:
            return QRect(qRound((columns - px(10)) / 2), qRound((rows - px(10)) / 2), length(10),
                         length(10));
    }
    return QRect();  // not a kind
}

}  // namespace

RoiTool::RoiTool(int rows, int columns, double ps)
{
    // Defaults are indexed by the kind's value, 0 to kMeasurementCount-1.
    for (int kind = 0; kind < kMeasurementCount; ++kind)
        defaults[size_t(kind)] = kindDefault(Measurement(kind), rows, columns, ps);
}

QPoint RoiTool::centre() const
{
    return QPoint((roi.left() + roi.right()) / 2, (roi.top() + roi.bottom()) / 2);
}

void RoiTool::place(Measurement kind, double zoom)
{
    const QRect& d = defaults[kind];
    // Position and size rounded.
    roi = QRect(qRound(d.x() * zoom), qRound(d.y() * zoom), qRound(d.width() * zoom),
                qRound(d.height() * zoom));
    mirrorState = 0;
}

void RoiTool::rezoom(Measurement kind, double factor, double zoom)
{
    const QRect& d = defaults[kind];
    roi = QRect(qRound(roi.left() * factor), qRound(roi.top() * factor), qRound(d.width() * zoom),
                qRound(d.height() * zoom));
}

bool RoiTool::move(int dx, int dy, const QSize& shown)
{
    const QRect r = roi.translated(dx, dy);
    // Proper containment: the moved ROI may not touch the shown area's edge, and a refused move
    // leaves it where it was.
    if (!QRect(QPoint(0, 0), shown).contains(r, true)) return false;
    roi = r;
    return true;
}

void RoiTool::mirror(const QSize& shown)
{
    const QPoint c = centre();
    // mirrorState cycles 0 to 3: two reflections about the vertical centre line, then two about
    // the horizontal one. Width 1000 with c.x 300 shifts it by 400.
    if (mirrorState < 2)
        roi.translate(shown.width() - 2 * c.x(), 0);
    else
        roi.translate(0, shown.height() - 2 * c.y());
    mirrorState = (mirrorState + 1) % 4;
}

QRect RoiTool::imageRect(Measurement kind, double zoom) const
{
    const QRect& d = defaults[kind];
    // The size is the default's, so it stays in image pixels: left 300 at zoom 0.5 gives x 600.
    return QRect(qRound(roi.left() / zoom), qRound(roi.top() / zoom), d.width(), d.height());
}
