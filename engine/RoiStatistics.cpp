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
    if (!file || rect.width() != data.right - data.left + 1 ||
        rect.height() != data.bottom - data.top + 1)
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
