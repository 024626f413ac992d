#include "MtfInPlane.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <vector>

#include "MtfProfile.h"
#include "Statistics.h"

using namespace mtfprofile;

namespace {

// Rows per window of the line search.
const int kWindowRows = 21;

// Divides every value by the largest.
void normalise(double* values, int n)
{
    if (n < 1) return;
    const double largest = statMax(values, n);
    for (int i = 0; i < n; ++i) values[i] = values[i] / largest;
}

}  // namespace

MtfInPlane::MtfInPlane(DcmFileFormat* dcm, int frame, double pixelSpacing, int rows, int columns,
                       QRect roi)
    : RoiData(rows, columns, roi), dcm(dcm), frame(frame), pixelSpacing(pixelSpacing)
{
    clearMtfMembers(*this);
}

MtfInPlane::~MtfInPlane()
{
    freeMtfArrays(*this);
}

bool MtfInPlane::measure(QStringList* resl)
{
    // The line is the place of the highest stored values: no mapping to dose.
    return runMtf(*this, resl, DoseMapping::StoredValues, &MtfInPlane::fitLine,
                  &MtfInPlane::buildProfile, [this] {
                      rebinProfile();
                      windowLsf();
                      frequencyAxis();
                      computeMtf();
                      resampleMtf();
                      findMtfLevels();
                  });
}

void MtfInPlane::orient()
{
    if (bottom - top < right - left) {
        transpose();
        label = "MTF_xy(V)";
    } else {
        label = "MTF_xy(H)";
    }
}

bool MtfInPlane::fitLine()
{
    const int h = bottom - top + 1;
    const int w = right - left + 1;
    const int windows = h - (kWindowRows - 1);
    if (windows < 1) return false;
    std::vector<double> x(windows), y(windows), sums(w - 1);
    for (int i = 0; i < windows; ++i) {
        // Column sums over the window, each in row order; the last column
        // is not examined.
        std::fill(sums.begin(), sums.end(), 0.0);
        for (int r = i; r < i + kWindowRows; ++r)
            for (int j = 0; j < w - 1; ++j) sums[j] += pixels[r][j];
        double largest = 0.0;
        int column = 0;
        for (int j = 0; j < w - 1; ++j) {
            if (sums[j] > largest) {
                largest = sums[j];
                column = j;
            }
        }
        x[i] = column;
        y[i] = h - 11 - i;  // the window's middle row, counted upward
    }
    return fitTilt(x.data(), y.data(), windows, &slope);
}

bool MtfInPlane::buildProfile()
{
    return buildOversampledProfile(*this);
}

void MtfInPlane::rebinProfile()
{
    mtfprofile::rebinProfile(*this);
}

void MtfInPlane::windowLsf()
{
    const int n = length;
    std::vector<double> q(n);
    centreProfile(esf, q.data(), n);
    // The baseline is the mean level outside the central third; its
    // divisor stays 2M even when the last part holds one or two more values.
    const int m = n / 3;
    double sum = 0.0;
    for (int i = 0; i < m; ++i) sum += q[i];
    for (int i = 2 * m; i < n; ++i) sum += q[i];
    const double baseline = sum / (2 * m);
    replaceArray(lsf, hannCentralThird(q.data(), n, baseline));
    length = m;
}

void MtfInPlane::frequencyAxis()
{
    mtfprofile::frequencyAxis(*this);
}

void MtfInPlane::computeMtf()
{
    replaceArray(mtf, fftMagnitude(lsf, length));
    length = length / 2 + 1;
}

void MtfInPlane::resampleMtf()
{
    resampleOnGrids(*this);
    normalise(gridMtf, gridCount);
    normalise(nyquistMtf, nyquistCount);
}

void MtfInPlane::findMtfLevels()
{
    // From the grid's first maximum down to and including the first value
    // at or below the floor, or to the grid's end.
    int first = 0;
    while (first < gridCount && gridMtf[first] < 1.0) ++first;
    if (first >= gridCount) {
        mtf50 = NAN;
        mtf10 = mtf50;
        return;
    }
    const double floorLevel = std::max(0.05, statMin(gridMtf, gridCount));
    int last = first;
    while (last < gridCount - 1 && !(gridMtf[last] <= floorLevel)) ++last;
    const double levels[2] = {0.5, 0.1};
    double found[2];
    interpolateLinear(gridMtf + first, gridFreq + first, last - first + 1, levels, found, 2);
    mtf50 = found[0];
    mtf10 = found[1];
}
