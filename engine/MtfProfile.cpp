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
#include "RoiData.h"
#include "Statistics.h"

namespace mtfprofile {

namespace {

// tan 1 and tan 5 degrees: the tilt must give an oversampling of 11..57.
const double minimumTilt = 0.017455064928217585;
const double maximumTilt = 0.08748866352592401;
// 2 pi as a double.
const double twoPi = 6.283185307179586;
const int nyquistPoints = 129;
const int mtfFields = 4;

int gridCountFor(double pixelSpacing)
{
    return static_cast<int>(std::floor((2 / pixelSpacing + 0.05) / 0.1));
}

}  // namespace

bool usableSpacing(double pixelSpacing)
{
    return pixelSpacing > 0.0 && (2 / pixelSpacing + 0.05) / 0.1 < 2147483647.0;
}

bool readMtfRoi(RoiData& roi, DcmFileFormat* dcm, int frame, double pixelSpacing)
{
    // Inside the image first: then the extents fit an int.
    if (!roi.roiInsideImage()) return false;
    if (roi.bottom - roi.top <= 98 || roi.right - roi.left <= 98) return false;
    if (!usableSpacing(pixelSpacing)) return false;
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
    if (c1 == 0.0 || R2 < 0.7) return false;
    *slope = 1.0 / c1;
    const double tilt = std::fabs(*slope);
    return tilt >= minimumTilt && tilt <= maximumTilt;
}

bool fitTilt(const double* x, const double* y, int n, double* slope)
{
    double coef[2];
    double R2 = 0.0;
    polyFit(x, y, n, coef, 2, &R2);
    return acceptTilt(coef[1], R2, slope);
}

bool buildOversampledProfile(RoiData& roi, double& slope, int& oversampling, double*& profile,
                             int& length)
{
    if (slope < 0.0) {
        roi.flipVertical();
        slope = -slope;
    }
    // Rounded in double first: a slope near 0 must not overflow the int.
    const double rounded = std::floor(1.0 / slope + 0.5);
    if (!(rounded >= 11.0 && rounded <= 57.0)) return false;
    const int n = static_cast<int>(rounded);
    oversampling = n;

    const int h = roi.bottom - roi.top + 1;
    const int w = roi.right - roi.left + 1;
    const int periods = h / n;
    const int start = (h % n) / 2;
    if (periods < 1 || w - periods + 1 <= 0) return false;
    const int count = n * (w - periods + 1);

    double* values = new double[count];
    double** p = roi.pixels;
    for (int j = 0; j < count; ++j) {
        // Each later period lies N rows lower and one column further left,
        // so its samples keep the same distances from the edge.
        const int row = start + j % n;
        const int column = j / n + periods - 1;
        double sum = 0.0;
        for (int k = 0; k < periods; ++k) sum += p[row + n * k][column - k];
        values[j] = sum / periods;
    }
    replaceArray(profile, values);
    length = count;
    return true;
}

void rebinProfile(double*& profile, int& length, int oversampling)
{
    // The bin formula is evaluated exactly in this order: samples halfway
    // between two bin centres go where the double arithmetic sends them.
    const double h = 1.0 / oversampling;
    const int bins = static_cast<int>(std::floor(((length - 1) * h + 0.05) / 0.1)) + 1;
    std::vector<double> sums(bins, 0.0);
    std::vector<int> counts(bins, 0);
    for (int j = 0; j < length; ++j) {
        const int b = static_cast<int>(std::floor((j * h + 0.05) / 0.1));
        sums[b] += profile[j];
        ++counts[b];
    }
    double* binned = new double[bins];
    for (int b = 0; b < bins; ++b) binned[b] = sums[b] / counts[b];
    replaceArray(profile, binned);
    length = bins;
}

void centreProfile(const double* in, double* out, int length)
{
    int peak = 0;
    for (int i = 1; i < length; ++i)
        if (in[i] > in[peak]) peak = i;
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
    const int m = length / 3;
    double* windowed = new double[m];
    for (int i = 0; i < m; ++i)
        windowed[i] = ((q[m + i] - baseline) * 0.5) * (1.0 - std::cos(i * twoPi / (m - 1)));
    return windowed;
}

double* frequencyAxis(int count, double pixelSpacing, double slope)
{
    // pixelSpacing/10 is the 0.1-pixel bin in mm; the cosine turns the
    // distance along the rows into the distance across the tilted edge.
    const int bins = count / 2 + 1;
    double* freq = new double[bins];
    for (int i = 0; i < bins; ++i)
        freq[i] = i / (pixelSpacing / 10) / std::cos(std::atan(slope)) / count;
    return freq;
}

double* fftMagnitude(const double* values, int count)
{
    std::vector<double> re(count), im(count);
    fft1d(values, re.data(), im.data(), count);
    const int bins = count / 2 + 1;
    double* magnitude = new double[bins];
    for (int i = 0; i < bins; ++i) magnitude[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]);
    return magnitude;
}

void resampleOnGrids(const double* freq, const double* mtf, int length, double pixelSpacing,
                     double*& gridFreq, double*& gridMtf, int& gridCount, double*& nyquistFreq,
                     double*& nyquistMtf, int& nyquistCount)
{
    // Held until all four are filled, so that a failed allocation leaks none.
    const int g = gridCountFor(pixelSpacing);
    std::unique_ptr<double[]> gf(new double[g]);
    std::unique_ptr<double[]> gm(new double[g]);
    for (int i = 0; i < g; ++i) gf[i] = i * 0.1;
    interpolateLinear(freq, mtf, length, gf.get(), gm.get(), g);

    // i / (256 * pixelSpacing): 128 steps from 0 to the Nyquist frequency.
    std::unique_ptr<double[]> nf(new double[nyquistPoints]);
    std::unique_ptr<double[]> nm(new double[nyquistPoints]);
    for (int i = 0; i < nyquistPoints; ++i) nf[i] = (i / pixelSpacing) * 0.00390625;
    interpolateLinear(freq, mtf, length, nf.get(), nm.get(), nyquistPoints);

    replaceArray(gridFreq, gf.release());
    replaceArray(gridMtf, gm.release());
    gridCount = g;
    replaceArray(nyquistFreq, nf.release());
    replaceArray(nyquistMtf, nm.release());
    nyquistCount = nyquistPoints;
}

void appendMtfBlock(QStringList* resl, const QString& label, double mtf50, double mtf10,
                    const double* gridFreq, const double* gridMtf, int gridCount,
                    const double* nyquistFreq, const double* nyquistMtf, int nyquistCount)
{
    resl->append(resultLine(QStringList{label}, mtfFields));
    resl->append(resultLine(QStringList{"MTF 50%", formatNumber(mtf50)}, mtfFields));
    resl->append(resultLine(QStringList{"MTF 10%", formatNumber(mtf10)}, mtfFields));
    resl->append(resultLine(QStringList{"/mm", "MTF", "/mm", "MTF"}, mtfFields));
    const int rowCount = std::max(gridCount, nyquistCount);
    for (int i = 0; i < rowCount; ++i) {
        QStringList fields;
        if (i < gridCount)
            fields << formatNumber(gridFreq[i]) << formatNumber(gridMtf[i]);
        else
            fields << QString() << QString();
        if (i < nyquistCount) fields << formatNumber(nyquistFreq[i]) << formatNumber(nyquistMtf[i]);
        resl->append(resultLine(fields, mtfFields));
    }
    resl->append(resultLine(QStringList(), mtfFields));
}

}  // namespace mtfprofile
