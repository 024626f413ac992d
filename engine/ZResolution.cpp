/*
 * Measures how far a bright object spreads across planes: collectProfile reads the ROI maximum of
 * each frame of each file into profile, and fitProfile finds its peak, folds the planes on both
 * sides into an average, fits a degree-5 polynomial and steps outward to where it falls to half
 * and to quarter height. measure runs both under runGuarded and then formats profile, the fitted
 * curve and the two widths. fitProfile reads profile, so collectProfile must run first, and
 * measure reads the peak, curve and widths that fitProfile leaves.
 */
#include "ZResolution.h"

#include <vector>

#include <gsl/gsl_poly.h>

#include "DicomAccess.h"
#include "MeasurementState.h"
#include "Statistics.h"

namespace {

// At least this many planes on each side of the peak are needed before a fit is attempted.
constexpr int kMinHalfWidth = 10;
// Six coefficients, a polynomial of degree 5.
constexpr int kCoefficients = 6;
constexpr double kStep = 0.02;
constexpr int kFields = 5;

}  // namespace

ZResolution::ZResolution(DcmFileFormat** dcms, int* framesPerFile, int fileCount, int rows,
                         int columns, QRect roi)
    : RoiData(rows, columns, roi),
      dcms(dcms),
      framesPerFile(framesPerFile),
      fileCount(fileCount),
      peak(0),
      fwhm(0.0),
      fwqm(0.0)
{
}

// The polynomial is in distance from the peak, so a full width w is tested at w / 2; with
// halfWidth 10 the search stops beyond a width of 20.03.
bool ZResolution::searchWidth(const double* coef, double level, int halfWidth, double* width)
{
    // Half a step of slack absorbs the rounding of the accumulated width.
    const double limit = 2.0 * halfWidth + kStep + kStep * 0.5;
    for (;;) {
        if (*width > limit) return false;
        // Written as "not above" so a NaN value also ends the search.
        if (!(gsl_poly_eval(coef, kCoefficients, *width * 0.5) > level)) return true;
        *width += kStep;
    }
}

bool ZResolution::measure(QStringList* resl)
{
    return runGuarded(resl, [&] {
        if (!resl) return false;
        if (!collectProfile()) return false;
        if (!fitProfile()) return false;

        const int n = profile.size();
        // The curve has 2h + 1 pairs, usually fewer than the planes, so later rows carry only the
        // first three fields.
        const int pairs = curve.size() / 2;
        resl->append(resultLine({"Z-Res"}, kFields));
        resl->append(resultLine({"FWHM (planes)", formatNumber(fwhm)}, kFields));
        resl->append(resultLine({"FWQM (planes)", formatNumber(fwqm)}, kFields));
        resl->append(resultLine({"Plane", "Relative", "Pixel value", "z", "f(z)"}, kFields));
        for (int p = 0; p < n; ++p) {
            // Plane numbers from 1, plus the offset from the peak: with peak 12 the first plane is
            // relative -12.
            QStringList fields{formatInteger(p + 1), formatInteger(p - peak),
                               formatNumber(profile[p])};
            if (p < pairs) fields << formatNumber(curve[2 * p]) << formatNumber(curve[2 * p + 1]);
            resl->append(resultLine(fields, kFields));
        }
        resl->append(resultLine({}, kFields));
        return true;
    });
}

bool ZResolution::collectProfile()
{
    // Null arrays are accepted only when there are no files to read.
    if (fileCount > 0 && (!dcms || !framesPerFile)) return false;
    const QRect roi(QPoint(left, top), QPoint(right, bottom));
    profile.clear();
    for (int i = 0; i < fileCount; ++i) {
        for (int j = 0; j < framesPerFile[i]; ++j) {
            // Any buffer left from before is released, and each plane's buffer is released again
            // once its maximum is taken.
            releasePixels();
            pixels = readRoi(dcms[i], j, rows, columns, roi);
            if (!pixels) return false;
            profile.append(maximum());
            releasePixels();
        }
    }
    return true;
}

bool ZResolution::fitProfile()
{
    const int n = profile.size();
    peak = 0;
    // Strictly greater, so among equal maxima the first plane stays the peak.
    for (int p = 1; p < n; ++p)
        if (profile[p] > profile[peak]) peak = p;

    // Planes on the shorter side of the peak.
    const int h = peak < n - peak ? peak : n - 1 - peak;
    if (h < kMinHalfWidth) return false;

    std::vector<double> x(h + 1);
    std::vector<double> y(h + 1);
    x[0] = 0.0;
    y[0] = profile[peak];
    for (int j = 1; j <= h; ++j) {
        x[j] = j;
        // Planes at the same distance either side are averaged, folding the profile into one side.
        y[j] = (profile[peak + j] + profile[peak - j]) * 0.5;
    }
    double c[kCoefficients];
    double r2;
    polyFit(x.data(), y.data(), h + 1, c, kCoefficients, &r2);

    QList<double> fitted;
    // The fit is even by construction, so the negative side repeats the positive values mirrored.
    for (int j = h; j >= 1; --j) fitted << -j << gsl_poly_eval(c, kCoefficients, j);
    for (int j = 0; j <= h; ++j) fitted << j << gsl_poly_eval(c, kCoefficients, j);

    const double top = gsl_poly_eval(c, kCoefficients, 0.0);
    const double base = gsl_poly_eval(c, kCoefficients, h);
    // Levels lie between the fitted top and the fitted value at the last folded plane, not the raw
    // extremes.
    const double half = (top - base) * 0.5 + base;
    const double quarter = (top - base) * 0.25 + base;
    double width = kStep;
    if (!searchWidth(c, half, h, &width)) return false;
    // The quarter crossing is sought from one step past the half-height width.
    double widthQuarter = width + kStep;
    if (!searchWidth(c, quarter, h, &widthQuarter)) return false;

    // The curve and widths change only when both searches succeed; peak is already updated.
    curve = fitted;
    fwhm = width;
    fwqm = widthQuarter;
    return true;
}
