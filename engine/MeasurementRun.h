#pragma once

#include <QList>
#include <QRect>

#include "Measurement.h"

class DcmFileFormat;
class QStringList;

// A loaded study as the loader hands it over, read by a run (nothing owned
// here): dcms, framesPerFile and pixelSpacings (mm) of fileCount elements,
// the frame size common to all files.
struct LoadedStudy {
    DcmFileFormat** dcms = nullptr;
    int* framesPerFile = nullptr;
    double* pixelSpacings = nullptr;
    int rows = 0;
    int columns = 0;
    int fileCount = 0;
};

// Where one run looks besides the study.
struct MeasurementInput {
    int file = 0;                    // the file on screen, read by the kinds of one frame
    int frame = 0;                   // the frame on screen, counted within that file
    QRect roi;                       // image pixels, corners inclusive
    QList<double>* doses = nullptr;  // LIN: entrance dose per file in uGy
    int model = 0;                   // LIN: 0 linear, 1 logarithmic, 2 power
};

// Creates the kind's measurement object over the study and runs it, the
// kinds of one frame on input.file and input.frame with that file's pixel
// spacing, the others on every file. True with the kind's block appended to
// resl; false with nothing appended when the run fails, and for NONE.
bool runMeasurement(Measurement kind, const LoadedStudy& study, const MeasurementInput& input,
                    QStringList* resl);
