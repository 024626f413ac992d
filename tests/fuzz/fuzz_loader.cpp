// Arbitrary bytes as one file through the marker test, the load and
// validation of the study loader, and the ROI read of every loaded frame.

#include <QRect>

#include "DicomAccess.h"
#include "FuzzStudy.h"
#include "Matrix.h"

namespace {

using fuzz::Study;

void readRois(const Study& study)
{
    for (int k = 0; k < study.count; ++k) {
        // The first frames are enough to reach every reading path.
        const int frames = study.frames[k] < 4 ? study.frames[k] : 4;
        for (int f = 0; f < frames; ++f) {
            const QRect rects[] = {QRect(0, 0, study.columns, study.rows),
                                   QRect(study.columns / 2, study.rows / 2, 2, 2),
                                   QRect(study.columns - 1, study.rows - 1, 2, 2)};
            for (const QRect& roi : rects) {
                double** m = readRoi(study.dcms[k], f, study.rows, study.columns, roi);
                if (m) freeMatrix(m, roi.height());
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::registerDecoders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Study study;
    if (fuzz::loadInput(data, size, "loader", study)) readRois(study);
    return 0;
}
