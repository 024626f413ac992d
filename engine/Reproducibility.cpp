/*
 * Measures every frame of every file in turn through roiMeanSd with dose mapping on. Each frame's
 * exposure, mean, SD and SNR are collected in the member lists. Only after the last frame is one
 * formatted block appended to resl. runGuarded turns anything thrown into a false return, with
 * resl rolled back.
 */
#include "Reproducibility.h"

#include "DicomAccess.h"
#include "MeasurementState.h"
#include "RoiStatistics.h"

namespace {

const int kFields = 4;

}  // namespace

Reproducibility::Reproducibility(DcmFileFormat** dcms, int* framesPerFile, int fileCount, int rows,
                                 int columns, QRect roi)
    : RoiData(rows, columns, roi), dcms(dcms), framesPerFile(framesPerFile), fileCount(fileCount)
{
}

bool Reproducibility::measure(QStringList* resl)
{
    return runGuarded(resl, [&] {
        if (!resl) return false;
        // With no files the loops never index the arrays, so null arrays are accepted only then.
        if (fileCount > 0 && (!dcms || !framesPerFile)) return false;
        const QRect roi(QPoint(left, top), QPoint(right, bottom));
        for (int i = 0; i < fileCount; ++i) {
            for (int f = 0; f < framesPerFile[i]; ++f) {
                double m = 0.0;
                double s = 0.0;
                if (!roiMeanSd(*this, dcms[i], f, roi, true, &m, &s)) return false;
                mas.append(readExposureMas(dcms[i]));
                mean.append(m);
                sd.append(s);
                snr.append(m / s);
            }
        }

        QStringList lines;
        lines << resultLine({"Reprod"}, kFields);
        lines << resultLine({"mAs", "Mean", "SD", "SNR"}, kFields);
        for (int k = 0; k < mean.size(); ++k) {
            lines << resultLine({formatNumber(mas[k]), formatNumber(mean[k]), formatNumber(sd[k]),
                                 formatNumber(snr[k])},
                                kFields);
        }
        lines << resultLine({}, kFields);
        // The lines are gathered apart and appended in one step, so a false return from inside the
        // loop leaves resl unchanged.
        resl->append(lines);
        return true;
    });
}
