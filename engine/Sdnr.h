#pragma once

#include <QRect>
#include <QStringList>

#include "RoiData.h"

class DcmFileFormat;

// Signal difference to noise ratio between the ROI on a feature and a
// background region of the same size 10 mm nearer the first image row,
// both mapped back to dose through the linear model in force.
class Sdnr : public RoiData {
public:
    // dcm: the file holding frame (from 0), not owned; pixelSpacing in mm.
    Sdnr(DcmFileFormat* dcm, int frame, double pixelSpacing, int rows, int columns, QRect roi);
    Sdnr(const Sdnr&) = delete;
    Sdnr& operator=(const Sdnr&) = delete;

    // True with the "SDNR" block appended to resl; false with nothing
    // appended (a failed read, or a background that would leave the image).
    bool measure(QStringList* resl);

    DcmFileFormat* dcm;
    int frame;
    double pixelSpacing;
    double pvF;   // feature mean
    double sdF;   // feature SD
    double pvB;   // background mean
    double sdB;   // background SD
    double sdnr;  // |pvF - pvB| / sdB
    double kvp;   // NaN when absent
    double mas;   // NaN when absent
};
