#pragma once

#include <QRect>
#include <QStringList>

#include "RoiData.h"

class DcmFileFormat;

// Local dense area: mean, SD and SNR of the ROI in one frame, mapped back
// to dose through the linear model in force, with the file's kVp and mAs.
class LocalDenseArea : public RoiData {
public:
    // dcm: the file holding frame (from 0), not owned. Reads nothing.
    LocalDenseArea(DcmFileFormat* dcm, int frame, int rows, int columns, QRect roi);
    LocalDenseArea(const LocalDenseArea&) = delete;
    LocalDenseArea& operator=(const LocalDenseArea&) = delete;

    // True with the "LDA" block appended to resl; false with nothing
    // appended when the ROI cannot be read.
    bool measure(QStringList* resl);

    DcmFileFormat* dcm;
    int frame;
    double mean;
    double sd;
    double snr;  // mean / sd
    double kvp;  // NaN when absent
    double mas;  // NaN when absent
};
