/*
 * Maps each measurement kind to its class, builds that object on the stack from the loaded study
 * and the run's input, and returns its measure result. The object is destroyed once its case
 * returns.
 */
#include "MeasurementRun.h"

#include <QStringList>

#include "Linearity.h"
#include "LocalDenseArea.h"
#include "MtfEdge.h"
#include "MtfInPlane.h"
#include "Nps.h"
#include "Reproducibility.h"
#include "Sdnr.h"
#include "ZResolution.h"

bool runMeasurement(Measurement kind, const LoadedStudy& study, const MeasurementInput& input,
                    QStringList* resl)
{
    DcmFileFormat** dcms = study.dcms;
    const int rows = study.rows;
    const int columns = study.columns;
    const QRect& roi = input.roi;
    // f and k are read only by the kinds of one frame; LIN, REP and ZRE take every file.
    const int f = input.file;
    const int k = input.frame;
    // No default: a kind that is added must be given its run here.
    switch (kind) {
        case LIN: {
            Linearity m(dcms, study.fileCount, rows, columns, roi);
            return m.measure(input.doses, input.model, resl);
        }
        case MTF_H:
        // Both directions build the same class; MtfEdge::orient picks the horizontal or vertical
        // label from the ROI's shape, not from kind.
        case MTF_V: {
            MtfEdge m(dcms[f], k, study.pixelSpacings[f], rows, columns, roi);
            return m.measure(resl);
        }
        case NPS: {
            Nps m(dcms[f], k, study.pixelSpacings[f], rows, columns, roi);
            return m.measure(resl);
        }
        case SNR: {
            Sdnr m(dcms[f], k, study.pixelSpacings[f], rows, columns, roi);
            return m.measure(resl);
        }
        case REP: {
            Reproducibility m(dcms, study.framesPerFile, study.fileCount, rows, columns, roi);
            return m.measure(resl);
        }
        case LDA: {
            LocalDenseArea m(dcms[f], k, rows, columns, roi);
            return m.measure(resl);
        }
        case MXY_H:
        case MXY_V: {
            MtfInPlane m(dcms[f], k, study.pixelSpacings[f], rows, columns, roi);
            return m.measure(resl);
        }
        case ZRE: {
            ZResolution m(dcms, study.framesPerFile, study.fileCount, rows, columns, roi);
            return m.measure(resl);
        }
        // NONE has no measurement and falls through to false.
        case NONE:
            break;
    }
    return false;
}
