#pragma once

#include <QList>
#include <QRect>
#include <QStringList>

#include "RoiData.h"

class DcmFileFormat;

// Resolution across reconstructed planes: the ROI maximum of every frame of
// every file, folded about its peak, fitted with a polynomial of degree 5;
// full widths at half and quarter height in planes, on a 0.02-plane grid.
// Raw rescaled values, not mapped to dose.
class ZResolution : public RoiData {
public:
    ZResolution(DcmFileFormat** dcms, int* framesPerFile, int fileCount, int rows, int columns,
                QRect roi);
    ZResolution(const ZResolution&) = delete;
    ZResolution& operator=(const ZResolution&) = delete;

    // Appends the "Z-Res" block; false with nothing appended when a frame
    // cannot be read, the peak lies fewer than 10 planes from an end, or a
    // width search finds no crossing within the fitted planes.
    bool measure(QStringList* resl);
    bool collectProfile();
    bool fitProfile();

    // One width search of fitProfile over the degree-5 polynomial coef[0..5]:
    // from *width on in steps of 0.02 planes, the first width at whose half
    // the polynomial is no longer above level. False once the width passes
    // 2 * halfWidth + 0.02, where the curve is extrapolation.
    static bool searchWidth(const double* coef, double level, int halfWidth, double* width);

    DcmFileFormat** dcms;  // not owned
    int* framesPerFile;    // not owned
    int fileCount;
    QList<double> profile;  // ROI maximum per plane, planes numbered across files
    QList<double> curve;    // (z, f(z)) pairs flat, z = -H..H
    int peak;
    double fwhm;  // planes
    double fwqm;  // planes
};
