/*
 * Holds an image-space ROI rectangle and the matrix of that ROI's values, which callers fill and
 * release. The transforms and dose mapping replace or rewrite the matrix. The statistics flatten
 * it row by row into the shared routines of Statistics. Every routine that sizes the matrix takes
 * its row count from bottom - top + 1 and its width from right - left + 1, so the rectangle must
 * keep matching the matrix held.
 */
#include "RoiData.h"

#include <cmath>
#include <vector>

#include "Matrix.h"
#include "MeasurementState.h"
#include "Statistics.h"

RoiData::RoiData(int rows, int columns, QRect roi)
    : rows(rows),
      columns(columns),
      left(roi.left()),
      top(roi.top()),
      right(roi.right()),
      bottom(roi.bottom()),
      pixels(nullptr)
{
}

bool RoiData::insideImage(qint64 left, qint64 top, qint64 right, qint64 bottom, int rows,
                          int columns)
{
    return 0 <= left && left <= right && right < columns && 0 <= top && top <= bottom &&
           bottom < rows;
}

bool RoiData::roiInsideImage() const
{
    return insideImage(left, top, right, bottom, rows, columns);
}

void RoiData::freePixels()
{
    if (pixels) {
        // The row count comes from the current rectangle, which is why transpose frees the old
        // matrix before it changes right and bottom.
        for (int r = 0; r <= bottom - top; ++r) delete[] pixels[r];
        delete[] pixels;
    }
    pixels = nullptr;
}

void RoiData::releasePixels()
{
    if (pixels) freePixels();
}

void RoiData::transpose()
{
    if (!pixels) return;
    const int h = bottom - top + 1;
    const int w = right - left + 1;
    // Indexed [old column][old row], so it has w rows of h values.
    double** turned = allocMatrix(w, h);
    for (int i = 0; i < w; ++i)
        for (int j = 0; j < h; ++j) turned[i][j] = pixels[j][i];
    freePixels();
    pixels = turned;
    // Anchored at the old corner: width and height change places.
    right = left + (h - 1);
    // Example: a ROI of 3 rows and 5 columns with left 10 and top 20 becomes 5 rows by 3 columns,
    // with right = 12 and bottom = 24.
    bottom = top + (w - 1);
}

void RoiData::flipHorizontal()
{
    if (!pixels) return;
    const int h = bottom - top + 1;
    const int w = right - left + 1;
    double** mirrored = allocMatrix(h, w);
    for (int r = 0; r < h; ++r)
        for (int j = 0; j < w; ++j) mirrored[r][j] = pixels[r][w - 1 - j];
    freePixels();
    pixels = mirrored;
}

void RoiData::flipVertical()
{
    if (!pixels) return;
    const int h = bottom - top + 1;
    const int w = right - left + 1;
    double** reversed = allocMatrix(h, w);
    for (int r = 0; r < h; ++r)
        for (int j = 0; j < w; ++j) reversed[r][j] = pixels[h - 1 - r][j];
    freePixels();
    pixels = reversed;
}

namespace {

// All values of the matrix, row after row.
std::vector<double> flatValues(double** pixels, int h, int w)
{
    std::vector<double> values;
    if (!pixels || h < 1 || w < 1) return values;
    values.reserve(static_cast<std::size_t>(h) * static_cast<std::size_t>(w));
    for (int r = 0; r < h; ++r) values.insert(values.end(), pixels[r], pixels[r] + w);
    return values;
}

}  // namespace

double RoiData::mean()
{
    // A null matrix flattens to an empty vector, which statMean answers with NaN.
    const std::vector<double> v = flatValues(pixels, bottom - top + 1, right - left + 1);
    return statMean(v.data(), static_cast<int>(v.size()));
}

double RoiData::variance()
{
    // One pixel alone gives NaN, since the sample variance needs two values.
    const std::vector<double> v = flatValues(pixels, bottom - top + 1, right - left + 1);
    return statVariance(v.data(), static_cast<int>(v.size()));
}

double RoiData::maximum()
{
    const std::vector<double> v = flatValues(pixels, bottom - top + 1, right - left + 1);
    return statMax(v.data(), static_cast<int>(v.size()));
}

void RoiData::linearize()
{
    if (!pixels) return;
    const int h = bottom - top + 1;
    const int w = right - left + 1;
    // Nothing changes the model during a run: read once, so that the loops
    // need not reload it after every store.
    const int model = linearModel;
    const double c0 = linearC0;
    const double c1 = linearC1;
    for (int r = 0; r < h; ++r) {
        double* row = pixels[r];
        switch (model) {
            case 0:
                // Example: c0 = 2 and c1 = 10 map a pixel value of 30 to (30 - 10) / 2 = 10.
                for (int j = 0; j < w; ++j) row[j] = (row[j] - c1) / c0;
                break;
            case 1:
                for (int j = 0; j < w; ++j) row[j] = std::exp((row[j] - c1) / c0);
                break;
            case 2:
                // Inverse of the power model: value = (pixel / c0)^(1 / c1).
                for (int j = 0; j < w; ++j) row[j] = std::pow(row[j] / c0, 1.0 / c1);
                break;
            // Any other model number leaves the values as read.
            default:
                break;
        }
    }
}
