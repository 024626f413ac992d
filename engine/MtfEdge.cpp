/*
 * Computes an edge MTF. runMtf drives the shared steps with values mapped to dose, using fitEdge
 * for the edge's tilt and buildEsf for the oversampled edge profile, then the lambda's steps in
 * order. Each step reads the profile arrays and length as the previous step left them and shrinks
 * length, so the order must stay as it is. orient lays the ROI's longer side along the rows, with
 * the higher level on the right.
 */
#include "MtfEdge.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <vector>

#include "MtfProfile.h"
#include "Statistics.h"

using namespace mtfprofile;

namespace {

// Beyond this many passes the pooled blocks are used as they are.
const int kMaximumPasses = 1000;

}  // namespace

MtfEdge::MtfEdge(DcmFileFormat* dcm, int frame, double pixelSpacing, int rows, int columns,
                 QRect roi)
    : RoiData(rows, columns, roi), dcm(dcm), frame(frame), pixelSpacing(pixelSpacing)
{
    clearMtfMembers(*this);
}

MtfEdge::~MtfEdge()
{
    freeMtfArrays(*this);
}

bool MtfEdge::measure(QStringList* resl)
{
    return runMtf(*this, resl, DoseMapping::ToDose, &MtfEdge::fitEdge, &MtfEdge::buildEsf, [this] {
        rebinEsf();
        monotonizeEsf();
        differentiate();
        windowLsf();
        frequencyAxis();
        computeMtf();
        resampleMtf();
        findMtfLevels();
    });
}

void MtfEdge::orient()
{
    // A ROI taller than wide is transposed so that its longer side runs along the rows, and the
    // result is labelled vertical.
    if (right - left < bottom - top) {
        transpose();
        label = "MTF(V)";
    } else {
        label = "MTF(H)";
    }
    // The higher level goes to the right-hand end of the rows.
    const int h = bottom - top + 1;
    const int w = right - left + 1;
    const double* middle = pixels[h / 2];
    double first = 0.0;
    double last = 0.0;
    // Compares the sums of the first and last 20 pixels of the middle row; with w 100 that is
    // columns 0..19 against columns 80..99.
    for (int j = 0; j < 20; ++j) first += middle[j];
    for (int j = w - 20; j < w; ++j) last += middle[j];
    if (first > last) flipHorizontal();
}

bool MtfEdge::fitEdge()
{
    const int h = bottom - top + 1;
    const int w = right - left + 1;
    std::vector<double> x(h), y(h);
    for (int r = 0; r < h; ++r) {
        // The steepest central difference; a flat row gives column 0.
        const double* p = pixels[r];
        double steepest = 0.0;
        int column = 0;
        for (int j = 1; j <= w - 2; ++j) {
            const double d = std::fabs(p[j + 1] - p[j - 1]);
            if (d > steepest) {
                steepest = d;
                column = j;
            }
        }
        x[r] = column;
        // Row 0 gets the largest y (h 50 gives 49), so y grows upward; fitTilt relates each row's
        // edge column to that height.
        y[r] = h - 1 - r;
    }
    return fitTilt(x.data(), y.data(), h, &slope);
}

bool MtfEdge::buildEsf()
{
    return buildOversampledProfile(*this);
}

void MtfEdge::rebinEsf()
{
    rebinProfile(*this);
}

void MtfEdge::monotonizeEsf()
{
    // Pool adjacent violators on the reversed ESF, which is made
    // non-increasing; a pooled block is not compared again in its pass.
    struct Block {
        double value;
        int weight;
    };
    std::vector<Block> blocks;
    blocks.reserve(length);
    // Example: reversed values 3, 5, 4 pool 3 and 5 into 4 of weight 2; the next pass finds 4, 4
    // unchanged and stops, and writing back from the end gives esf 4, 4, 4.
    for (int i = length - 1; i >= 0; --i) blocks.push_back({esf[i], 1});
    std::vector<Block> next;
    next.reserve(length);
    for (int pass = 0; pass < kMaximumPasses && blocks.size() > 1; ++pass) {
        next.clear();
        bool pooled = false;
        std::size_t i = 0;
        while (i < blocks.size()) {
            if (i + 1 < blocks.size() && blocks[i + 1].value > blocks[i].value) {
                const Block& a = blocks[i];
                const Block& b = blocks[i + 1];
                const int w = a.weight + b.weight;
                next.push_back({(static_cast<double>(a.weight) * a.value +
                                 static_cast<double>(b.weight) * b.value) /
                                    w,
                                w});
                pooled = true;
                i += 2;
            } else {
                next.push_back(blocks[i]);
                ++i;
            }
        }
        blocks.swap(next);
        if (!pooled) break;
    }
    // The weights sum to length, so the write-back fills each index once.
    int out = length - 1;
    for (const Block& b : blocks)
        for (int c = 0; c < b.weight; ++c) esf[out--] = b.value;
}

void MtfEdge::differentiate()
{
    const int n = length - 2;
    double* d = new double[n];
    // Halved central difference centred on esf[i + 1]: esf 0, 0, 1, 1 gives 0.5, 0.5, and length
    // drops by 2.
    for (int i = 0; i < n; ++i) d[i] = (esf[i + 2] - esf[i]) * 0.5;
    replaceArray(lsf, d);
    length = n;
}

void MtfEdge::windowLsf()
{
    std::vector<double> centred(length);
    centreProfile(lsf, centred.data(), length);
    replaceArray(lsf, hannCentralThird(centred.data(), length, 0.0));
    // Integer division keeps a third: 300 and 301 both give 100.
    length = length / 3;
}

void MtfEdge::frequencyAxis()
{
    mtfprofile::frequencyAxis(*this);
}

void MtfEdge::computeMtf()
{
    double* magnitude = fftMagnitude(lsf, length);
    // Only bins 0 to length/2 are kept (100 gives 51), and each is divided by bin 0 so that the
    // MTF starts at 1.
    length = length / 2 + 1;
    const double zero = magnitude[0];
    for (int i = 0; i < length; ++i) magnitude[i] = magnitude[i] / zero;
    replaceArray(mtf, magnitude);
}

void MtfEdge::resampleMtf()
{
    resampleOnGrids(*this);
}

void MtfEdge::findMtfLevels()
{
    // Only the leading values above the floor take part, so that a rise
    // of the MTF past its first fall does not count.
    const double floorLevel = std::max(0.05, statMin(mtf, length));
    int leading = 0;
    while (leading < length && mtf[leading] > floorLevel) ++leading;
    const double levels[2] = {0.5, 0.1};
    double found[2];
    interpolateLinear(mtf, freq, leading, levels, found, 2);
    mtf50 = found[0];
    mtf10 = found[1];
}
