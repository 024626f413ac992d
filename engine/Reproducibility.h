#pragma once

#include <QList>
#include <QRect>
#include <QStringList>

#include "RoiData.h"

class DcmFileFormat;

// Reproducibility: mean, SD and SNR of the ROI on every frame of every
// loaded file, mapped back to dose through the linear model in force.
class Reproducibility : public RoiData {
public:
    // dcms and framesPerFile: fileCount entries each, not owned. Reads nothing.
    Reproducibility(DcmFileFormat** dcms, int* framesPerFile, int fileCount, int rows, int columns,
                    QRect roi);
    Reproducibility(const Reproducibility&) = delete;
    Reproducibility& operator=(const Reproducibility&) = delete;

    // True with the "Reprod" block (one row per frame, in study order)
    // appended to resl; false with nothing appended when any frame fails.
    bool measure(QStringList* resl);

    DcmFileFormat** dcms;
    int* framesPerFile;
    int fileCount;
    // One entry per measured frame, parallel lists.
    QList<double> mas;  // exposure of the frame's file, NaN when absent
    QList<double> mean;
    QList<double> sd;
    QList<double> snr;  // mean / SD
};
