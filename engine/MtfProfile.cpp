/*
 * Implements the steps that MtfEdge and MtfInPlane share, working directly on the public members
 * of either object. readMtfRoi and the tilt fit come first. buildOversampledProfile then folds the
 * ROI matrix into m.esf, and rebinProfile reduces it to 0.1-pixel bins. Each later step replaces
 * one owned array through replaceArray and resets m.length to the size of the array the next step
 * reads. The templates are instantiated at the end of the file for the two classes, so their
 * definitions can stay out of the header.
 */
#include "MtfProfile.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "DicomAccess.h"
#include "Fft.h"
#include "MeasurementState.h"
#include "MtfEdge.h"
#include "MtfInPlane.h"
#include "RoiData.h"
#include "Statistics.h"

namespace mtfprofile {

namespace {

// tan 1 and tan 5 degrees: the tilt must give an oversampling of 11..57.
const double kMinimumTilt = 0.017455064928217585;
const double kMaximumTilt = 0.08748866352592401;
// 2 pi as a double.
const double kTwoPi = 6.283185307179586;
const int kFields = 4;

// Counts the points of the 0.1 /mm grid below 2/pixelSpacing. For example, spacing 0.1 mm gives
// floor(20.05 / 0.1) = 200 points, from 0 to 19.9.
int gridCountFor(double pixelSpacing)
{
    return static_cast<int>(std::floor((2 / pixelSpacing + 0.05) / 0.1));
}

}  // namespace

bool usableSpacing(double pixelSpacing)
{
    // Checked before gridCountFor casts to int. A NaN spacing fails the first test, because every
    // comparison with NaN is false.
    return pixelSpacing > 0.0 && (2 / pixelSpacing + 0.05) / 0.1 < 2147483647.0;
}

bool readMtfRoi(RoiData& roi, DcmFileFormat* dcm, int frame, double pixelSpacing)
{
    // Inside the image first: then the extents fit an int.
    if (!roi.roiInsideImage()) return false;
    // Extents are inclusive, so a difference of 98 means 99 pixels, which is refused.
    if (roi.bottom - roi.top <= 98 || roi.right - roi.left <= 98) return false;
    if (!usableSpacing(pixelSpacing)) return false;
    // Dropping the old matrix first means a failed read leaves pixels null rather than stale.
    roi.releasePixels();
    roi.pixels = readRoi(dcm, frame, roi.rows, roi.columns,
                         QRect(QPoint(roi.left, roi.top), QPoint(roi.right, roi.bottom)));
    return roi.pixels != nullptr;
}

void replaceArray(double*& held, double* fresh)
{
    delete[] held;
    held = fresh;
}

bool acceptTilt(double c1, double R2, double* slope)
{
    // c1 is rows per column, so its reciprocal gives columns per row. A fit with R2 below 0.7 is
    // not trusted to give a tilt.
    if (c1 == 0.0 || R2 < 0.7) return false;
    *slope = 1.0 / c1;
    const double tilt = std::fabs(*slope);
    // The bounds match the oversampling range. A slope of 0.05 passes and later gives N = 20.
    return tilt >= kMinimumTilt && tilt <= kMaximumTilt;
}

bool fitTilt(const double* x, const double* y, int n, double* slope)
{
    double coef[2];
    double R2 = 0.0;
    polyFit(x, y, n, coef, 2, &R2);
    return acceptTilt(coef[1], R2, slope);
}

template <class Mtf>
void clearMtfMembers(Mtf& m)
{
    m.esf = nullptr;
    m.lsf = nullptr;
    m.freq = nullptr;
    m.mtf = nullptr;
    m.gridFreq = nullptr;
    m.gridMtf = nullptr;
    m.nyquistFreq = nullptr;
    m.nyquistMtf = nullptr;
    m.mtf50 = 0.0;
    m.mtf10 = 0.0;
    m.slope = 0.0;
    m.oversampling = 0;
    m.length = 0;
    m.gridCount = 0;
    m.nyquistCount = 0;
    m.label.clear();
}

template <class Mtf>
void freeMtfArrays(Mtf& m)
{
    delete[] m.esf;
    delete[] m.lsf;
    delete[] m.freq;
    delete[] m.mtf;
    delete[] m.gridFreq;
    delete[] m.gridMtf;
    delete[] m.nyquistFreq;
    delete[] m.nyquistMtf;
}

template <class Mtf>
bool buildOversampledProfile(Mtf& m)
{
    // The interleaving below assumes a positive slope, so a negative one is turned into a positive
    // one by reversing the rows.
    if (m.slope < 0.0) {
        m.flipVertical();
        m.slope = -m.slope;
    }
    // Rounded in double first: a slope near 0 must not overflow the int.
    const double rounded = std::floor(1.0 / m.slope + 0.5);
    // tan 1 degree rounds to N = 57 and tan 5 degrees to N = 11, so an accepted tilt lands inside
    // this range. A NaN fails the test.
    if (!(rounded >= 11.0 && rounded <= 57.0)) return false;
    const int n = static_cast<int>(rounded);
    m.oversampling = n;

    const int h = m.bottom - m.top + 1;
    const int w = m.right - m.left + 1;
    // For example, H = 105 and N = 20 give 5 periods, and start = 2 centres the rows used (2..101)
    // in the ROI.
    const int periods = h / n;
    const int start = (h % n) / 2;
    if (periods < 1 || w - periods + 1 <= 0) return false;
    // With W = 100 that gives 20 * 96 = 1920 samples.
    const int count = n * (w - periods + 1);

    double* values = new double[count];
    double** p = m.pixels;
    for (int j = 0; j < count; ++j) {
        // Each later period lies N rows lower and one column further left,
        // so its samples keep the same distances from the edge.
        const int row = start + j % n;
        // The column runs from j/N + K - 1 down to j/N, so every sample stays within columns
        // 0..W-1. The highest row reached is start + N*K - 1, which is at most H - 1.
        const int column = j / n + periods - 1;
        double sum = 0.0;
        for (int k = 0; k < periods; ++k) sum += p[row + n * k][column - k];
        values[j] = sum / periods;
    }
    replaceArray(m.esf, values);
    m.length = count;
    return true;
}

template <class Mtf>
void rebinProfile(Mtf& m)
{
    // The bin formula is evaluated exactly in this order: samples halfway
    // between two bin centres go where the double arithmetic sends them.
    const double h = 1.0 / m.oversampling;
    // Bin b collects the samples whose position j/N pixel lies nearest to b * 0.1. Because N >=
    // 11, the step 1/N is under 0.1, so no bin stays empty and each count below is nonzero. For
    // example, 1920 samples at N = 20 give 961 bins.
    const int bins = static_cast<int>(std::floor(((m.length - 1) * h + 0.05) / 0.1)) + 1;
    std::vector<double> sums(bins, 0.0);
    std::vector<int> counts(bins, 0);
    for (int j = 0; j < m.length; ++j) {
        const int b = static_cast<int>(std::floor((j * h + 0.05) / 0.1));
        sums[b] += m.esf[j];
        ++counts[b];
    }
    double* binned = new double[bins];
    for (int b = 0; b < bins; ++b) binned[b] = sums[b] / counts[b];
    replaceArray(m.esf, binned);
    m.length = bins;
}

void centreProfile(const double* in, double* out, int length)
{
    int peak = 0;
    for (int i = 1; i < length; ++i)
        if (in[i] > in[peak]) peak = i;
    // d is twice the peak's distance from the middle. For length 9: a peak at 2 gives d = 4 and a
    // shift of 2; a peak at 7 gives d = -6 and a shift of 6, wrapping to index 4.
    const int d = (length - 1) - 2 * peak;
    int shift = 0;  // to the right
    if (d > 1)
        shift = d / 2;
    else if (d < -1)
        shift = length - (-d) / 2;
    for (int i = 0; i < length; ++i) out[(i + shift) % length] = in[i];
}

double* hannCentralThird(const double* q, int length, double baseline)
{
    // Only q[m..2m-1] is kept. The cosine term makes the window 0 at i = 0 and at i = m - 1.
    const int m = length / 3;
    double* windowed = new double[m];
    for (int i = 0; i < m; ++i)
        windowed[i] = ((q[m + i] - baseline) * 0.5) * (1.0 - std::cos(i * kTwoPi / (m - 1)));
    return windowed;
}

template <class Mtf>
void frequencyAxis(Mtf& m)
{
    // pixelSpacing/10 is the 0.1-pixel bin in mm; the cosine turns the
    // distance along the rows into the distance across the tilted edge.
    const int count = m.length;
    // Matches the count/2 + 1 magnitudes that fftMagnitude returns for the same length.
    const int bins = count / 2 + 1;
    double* freq = new double[bins];
    for (int i = 0; i < bins; ++i)
        freq[i] = i / (m.pixelSpacing / 10) / std::cos(std::atan(m.slope)) / count;
    replaceArray(m.freq, freq);
}

double* fftMagnitude(const double* values, int count)
{
    std::vector<double> re(count), im(count);
    fft1d(values, re.data(), im.data(), count);
    // The input is real, so the spectrum's upper half mirrors the lower one and is left out.
    const int bins = count / 2 + 1;
    double* magnitude = new double[bins];
    for (int i = 0; i < bins; ++i) magnitude[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]);
    return magnitude;
}

template <class Mtf>
void resampleOnGrids(Mtf& m)
{
    // Held until all four are filled, so that a failed allocation leaks none.
    const int g = gridCountFor(m.pixelSpacing);
    std::unique_ptr<double[]> gf(new double[g]);
    std::unique_ptr<double[]> gm(new double[g]);
    for (int i = 0; i < g; ++i) gf[i] = i * 0.1;
    interpolateLinear(m.freq, m.mtf, m.length, gf.get(), gm.get(), g);

    std::unique_ptr<double[]> nf(new double[kNyquistGridSize]);
    std::unique_ptr<double[]> nm(new double[kNyquistGridSize]);
    for (int i = 0; i < kNyquistGridSize; ++i) nf[i] = nyquistGridFrequency(i, m.pixelSpacing);
    interpolateLinear(m.freq, m.mtf, m.length, nf.get(), nm.get(), kNyquistGridSize);

    replaceArray(m.gridFreq, gf.release());
    replaceArray(m.gridMtf, gm.release());
    m.gridCount = g;
    replaceArray(m.nyquistFreq, nf.release());
    replaceArray(m.nyquistMtf, nm.release());
    m.nyquistCount = kNyquistGridSize;
}

template <class Mtf>
void appendMtfBlock(const Mtf& m, QStringList* resl)
{
    resl->append(resultLine(QStringList{m.label}, kFields));
    resl->append(resultLine(QStringList{"MTF 50%", formatNumber(m.mtf50)}, kFields));
    resl->append(resultLine(QStringList{"MTF 10%", formatNumber(m.mtf10)}, kFields));
    resl->append(resultLine(QStringList{"/mm", "MTF", "/mm", "MTF"}, kFields));
    // The longer grid sets the number of rows. Past the end of the Nyquist grid, its two fields
    // are left off rather than filled with empty strings.
    const int rowCount = std::max(m.gridCount, m.nyquistCount);
    for (int i = 0; i < rowCount; ++i) {
        QStringList fields;
        if (i < m.gridCount)
            fields << formatNumber(m.gridFreq[i]) << formatNumber(m.gridMtf[i]);
        else
            fields << QString() << QString();
        if (i < m.nyquistCount)
            fields << formatNumber(m.nyquistFreq[i]) << formatNumber(m.nyquistMtf[i]);
        resl->append(resultLine(fields, kFields));
    }
    resl->append(resultLine(QStringList(), kFields));
}

// The two classes the steps serve.
template void clearMtfMembers(MtfEdge&);
template void clearMtfMembers(MtfInPlane&);
template void freeMtfArrays(MtfEdge&);
template void freeMtfArrays(MtfInPlane&);
template bool buildOversampledProfile(MtfEdge&);
template bool buildOversampledProfile(MtfInPlane&);
template void rebinProfile(MtfEdge&);
template void rebinProfile(MtfInPlane&);
template void frequencyAxis(MtfEdge&);
template void frequencyAxis(MtfInPlane&);
template void resampleOnGrids(MtfEdge&);
template void resampleOnGrids(MtfInPlane&);
template void appendMtfBlock(const MtfEdge&, QStringList*);
template void appendMtfBlock(const MtfInPlane&, QStringList*);

}  // namespace mtfprofile
