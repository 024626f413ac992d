/*
 * Fits the ROI means of frame 0 across the files against their doses in two passes over the same
 * ROI. The first pass reads values without dose mapping to get the points of the fit. The second
 * runs once the fit is stored as the process-wide model and maps through it, showing how well the
 * files map back. The means and SDs of both passes accumulate in pv, sd, pvLin and sdLin, which
 * the result block reads by file index.
 */
#include "Linearity.h"

#include <cmath>
#include <vector>

#include "MeasurementState.h"
#include "RoiStatistics.h"
#include "Statistics.h"

namespace {

const int kFields = 5;

const char* modelText(int model)
{
    switch (model) {
        case 0:
            return "f(x)=c0*x+c1";
        case 1:
            return "f(x)=c0*ln(x)+c1";
        default:
            return "f(x)=c0*x^c1";
    }
}

}  // namespace

Linearity::Linearity(DcmFileFormat** dcms, int fileCount, int rows, int columns, QRect roi)
    : RoiData(rows, columns, roi), dcms(dcms), fileCount(fileCount)
{
}

bool Linearity::measure(QList<double>* doses, int model, QStringList* resl)
{
    return runGuarded(resl, [&] {
        if (!doses || !resl || !dcms) return false;
        // Each file needs exactly one dose, read at the same index.
        if (fileCount != doses->size()) return false;
        // Every model has two coefficients: fewer points would reach the fit
        // routines below their limits.
        if (fileCount < 2) return false;
        if (model < 0 || model > 2) return false;

        // The inclusive corners give back the ROI: left 10 and right 29, for example, cover 20
        // columns.
        const QRect roi(QPoint(left, top), QPoint(right, bottom));
        double c0 = 1.0;
        double c1 = model == 2 ? 1.0 : 0.0;
        double R2 = NAN;
        {
            // The fit relates the rescaled stored values to dose, whatever model
            // an earlier linearization left in force.
            std::vector<double> x(fileCount);
            std::vector<double> y(fileCount);
            for (int i = 0; i < fileCount; ++i) {
                double mean = 0.0;
                double sdev = 0.0;
                if (!roiMeanSd(*this, dcms[i], 0, roi, false, &mean, &sdev)) return false;
                x[i] = doses->at(i);
                y[i] = mean;
                pv.append(mean);
                sd.append(sdev);
            }
            // The swap shows that polyFit hands back coefficients from the constant term up: for y
            // = 3x + 2, coef[0] is 2 and coef[1] is 3, which become the model's c1 (offset) and c0
            // (slope).
            if (model == 0) {
                double coef[2];
                polyFit(x.data(), y.data(), fileCount, coef, 2, &R2);
                c0 = coef[1];
                c1 = coef[0];
            } else if (model == 1) {
                logFit(x.data(), y.data(), fileCount, &c0, &c1, &R2);
            } else {
                powerFit(x.data(), y.data(), fileCount, &c0, &c1, &R2);
            }
        }
        // Stored before the second pass, which maps through the new model.
        setLinearModel(model, c0, c1);

        for (int i = 0; i < fileCount; ++i) {
            double mean = 0.0;
            double sdev = 0.0;
            // The true flag maps values through the model just stored, so for a good fit PV' lies
            // close to the file's dose.
            if (!roiMeanSd(*this, dcms[i], 0, roi, true, &mean, &sdev)) return false;
            pvLin.append(mean);
            sdLin.append(sdev);
        }

        QStringList lines;
        lines << resultLine({"Linearization"}, kFields);
        lines << resultLine({"Model", modelText(model)}, kFields);
        lines << resultLine({"c0", formatNumber(linearC0)}, kFields);
        lines << resultLine({"c1", formatNumber(linearC1)}, kFields);
        lines << resultLine({"R2", formatNumber(R2)}, kFields);
        lines << resultLine({"uGy", "PV", "SD", "PV'", "SD'"}, kFields);
        // One row per file: its dose, then the ROI's mean and SD before and after mapping, five
        // fields to match the header line.
        for (int i = 0; i < fileCount; ++i) {
            lines << resultLine(
                {formatNumber(doses->at(i)), formatNumber(pv[i]), formatNumber(sd[i]),
                 formatNumber(pvLin[i]), formatNumber(sdLin[i])},
                kFields);
        }
        lines << resultLine({}, kFields);
        resl->append(lines);
        return true;
    });
}
