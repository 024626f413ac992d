#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <array>

#include "Measurement.h"

// The viewer's ROI: the rectangle in label pixels (the zoomed frame),
// placed from its kind's default, moved, mirrored about the frame centre,
// and taken back to image pixels for a measurement.
class RoiTool {
public:
    // The default ROIs of a study of rows x columns pixels, from the pixel
    // spacing ps (mm per pixel) of its middle file.
    RoiTool(int rows, int columns, double ps);

    // The kind's default ROI in image pixels; null for NONE.
    QRect defaultRoi(Measurement kind) const { return defaults[kind]; }

    // Label pixels, corners inclusive; the null rectangle when there is no ROI.
    const QRect& rect() const { return roi; }
    // The centre in label pixels, the corner sums halved as integers.
    QPoint centre() const;

    // The kind's default as shown at the zoom; the mirror cycle starts anew.
    void place(Measurement kind, double zoom);
    // No ROI; the mirror cycle stays where it was.
    void clear() { roi = QRect(); }
    // After a zoom step by factor to zoom: the corner scaled, the size the
    // kind's default again.
    void rezoom(Measurement kind, double factor, double zoom);
    // Moves by (dx, dy) when the ROI stays strictly inside the frame of
    // `shown` label pixels, never on its outermost pixels; false leaves it.
    bool move(int dx, int dy, const QSize& shown);
    // One step of the mirror cycle in a frame of `shown` label pixels: two
    // horizontal mirrors about the frame centre, then two vertical ones.
    void mirror(const QSize& shown);
    int mirrorStep() const { return mirrorState; }  // 0 to 3

    // The ROI in image pixels at the zoom: the corner scaled back and
    // rounded, the size always the kind's default.
    QRect imageRect(Measurement kind, double zoom) const;

private:
    std::array<QRect, kMeasurementCount> defaults;  // index = kind value, image pixels
    QRect roi;
    int mirrorState = 0;
};
