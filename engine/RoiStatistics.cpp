#include "RoiStatistics.h"

#include <cmath>

#include "DicomAccess.h"
#include "RoiData.h"

namespace {

// Releases the held matrix when the reading scope ends, whatever the path.
struct PixelsRelease {
    RoiData& data;
    ~PixelsRelease() { data.releasePixels(); }
};

}  // namespace

bool roiMeanSd(RoiData& data, DcmFileFormat* file, int frame, const QRect& rect, bool toDose,
               double* mean, double* sd)
{
    // Corners from anywhere: extents in 64 bits, and only rectangles that
    // the image holds.
    if (!file || !data.roiInsideImage() ||
        !RoiData::insideImage(rect.left(), rect.top(), rect.right(), rect.bottom(), data.rows,
                              data.columns) ||
        qint64(rect.right()) - rect.left() != qint64(data.right) - data.left ||
        qint64(rect.bottom()) - rect.top() != qint64(data.bottom) - data.top)
        return false;
    data.releasePixels();
    PixelsRelease release{data};
    data.pixels = readRoi(file, frame, data.rows, data.columns, rect);
    if (!data.pixels) return false;
    if (toDose) data.linearize();
    *mean = data.mean();
    *sd = std::sqrt(data.variance());
    return true;
}
