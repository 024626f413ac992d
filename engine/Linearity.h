#pragma once

#include <QList>
#include <QRect>
#include <QStringList>

#include "RoiData.h"

class DcmFileFormat;

// Linearization: fits the mean pixel value of the ROI in frame 0 of every
// file against its entrance dose (uGy) and stores the fit as the process-wide
// linear model, which later measurements use to map values back to dose.
class Linearity : public RoiData {
public:
    // dcms: fileCount loaded files, not owned. Reads nothing.
    Linearity(DcmFileFormat** dcms, int fileCount, int rows, int columns, QRect roi);
    Linearity(const Linearity&) = delete;
    Linearity& operator=(const Linearity&) = delete;

    // doses: one per file, in uGy; model: 0 linear, 1 logarithmic, 2 power.
    // True with the "Linearization" block appended to resl and the model
    // stored; false with nothing appended (the model is kept unless the
    // failure came after it was stored).
    bool measure(QList<double>* doses, int model, QStringList* resl);

    DcmFileFormat** dcms;
    int fileCount;
    QList<double> pv;     // mean of the rescaled values per file
    QList<double> sd;     // SD of the rescaled values per file
    QList<double> pvLin;  // mean after mapping through the new model
    QList<double> sdLin;  // SD after mapping through the new model
};
