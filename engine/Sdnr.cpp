/*
 * Measures the feature ROI and a background ROI of the same size, moved toward row 0 by the whole
 * rows in 10 mm. Both are read in dose units through roiMeanSd. It then forms the SDNR and reads
 * kVp and exposure from the file. The single formatted block reaches resl only after every step
 * has succeeded, and runGuarded rolls back on a throw.
 */
#include "Sdnr.h"

#include <cmath>

#include <dcmtk/dcmdata/dcdeftag.h>

#include "DicomAccess.h"
#include "MeasurementState.h"
#include "RoiStatistics.h"

namespace {

const int kFields = 7;
const double kBackgroundShiftMm = 10.0;

}  // namespace

Sdnr::Sdnr(DcmFileFormat* dcm, int frame, double pixelSpacing, int rows, int columns, QRect roi)
    : RoiData(rows, columns, roi),
      dcm(dcm),
      frame(frame),
      pixelSpacing(pixelSpacing),
      pvF(NAN),
      sdF(NAN),
      pvB(NAN),
      sdB(NAN),
      sdnr(NAN),
      kvp(NAN),
      mas(NAN)
{
}

bool Sdnr::measure(QStringList* resl)
{
    return runGuarded(resl, [&] {
        if (!resl) return false;
        const QRect feature(QPoint(left, top), QPoint(right, bottom));
        if (!roiMeanSd(*this, dcm, frame, feature, true, &pvF, &sdF)) return false;

        // Whole rows only; kept in double until it is known to fit above the
        // feature, so that no spacing can overflow the row count.
        const double shift = std::floor(kBackgroundShiftMm / pixelSpacing);
        // The negated tests also turn away a NaN spacing or shift; shift <= top keeps the
        // background's top row at 0 or more.
        if (!(pixelSpacing > 0) || !(shift <= top)) return false;
        const int s = static_cast<int>(shift);
        const QRect background(QPoint(left, top - s), QPoint(right, bottom - s));
        if (!roiMeanSd(*this, dcm, frame, background, true, &pvB, &sdB)) return false;

        // Example: pvF = 120, pvB = 100 and sdB = 4 give 20 / 4 = 5.
        sdnr = std::fabs(pvF - pvB) / sdB;
        kvp = tagDouble(dcm, DCM_KVP);
        mas = readExposureMas(dcm);

        QStringList lines;
        lines << resultLine({"SDNR"}, kFields);
        lines << resultLine({"kVp", "mAs", "PV(F)", "SD(F)", "PV(B)", "SD(B)", "SDNR"}, kFields);
        lines << resultLine(
            {formatNumber(kvp), formatNumber(mas), formatNumber(pvF), formatNumber(sdF),
             formatNumber(pvB), formatNumber(sdB), formatNumber(sdnr)},
            kFields);
        lines << resultLine({}, kFields);
        resl->append(lines);
        return true;
    });
}
