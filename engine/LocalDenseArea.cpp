/*
 * Reads one frame's ROI through the linear model in force and reports it as a single-row block
 * beside the file's kVp and mAs.
 */
#include "LocalDenseArea.h"

#include <cmath>

#include <dcmtk/dcmdata/dcdeftag.h>

#include "DicomAccess.h"
#include "MeasurementState.h"
#include "RoiStatistics.h"

namespace {

const int kFields = 5;

}  // namespace

LocalDenseArea::LocalDenseArea(DcmFileFormat* dcm, int frame, int rows, int columns, QRect roi)
    : RoiData(rows, columns, roi),
      dcm(dcm),
      frame(frame),
      mean(NAN),
      sd(NAN),
      snr(NAN),
      kvp(NAN),
      mas(NAN)
{
}

bool LocalDenseArea::measure(QStringList* resl)
{
    return runGuarded(resl, [&] {
        if (!resl) return false;
        const QRect roi(QPoint(left, top), QPoint(right, bottom));
        if (!roiMeanSd(*this, dcm, frame, roi, true, &mean, &sd)) return false;
        // Nothing guards sd here: a flat ROI gives sd 0, so snr becomes inf, or nan when mean is
        // also 0, and formatNumber writes it as such.
        snr = mean / sd;
        kvp = tagDouble(dcm, DCM_KVP);
        mas = readExposureMas(dcm);

        QStringList lines;
        // Title, header, data row and an empty line, so the data row lands at kDataRow.
        lines << resultLine({"LDA"}, kFields);
        lines << resultLine({"kVp", "mAs", "Mean", "SD", "SNR"}, kFields);
        lines << resultLine({formatNumber(kvp), formatNumber(mas), formatNumber(mean),
                             formatNumber(sd), formatNumber(snr)},
                            kFields);
        lines << resultLine({}, kFields);
        resl->append(lines);
        return true;
    });
}
