#pragma once

#include <QRect>
#include <QString>

#include "RoiData.h"

class DcmFileFormat;
class QStringList;

// In-plane MTF of one reconstructed plane (kinds MXY_H and MXY_V): a thin
// bright line tilted by 1 to 5 degrees against the ROI's longer side gives
// an oversampled line profile whose windowed Fourier magnitude, normalised
// on each output grid, is the MTF. Works on the rescaled pixel values.
// Frequencies in cycles per mm. Created for one run; owns its work arrays.
class MtfInPlane : public RoiData {
public:
    MtfInPlane(DcmFileFormat* dcm, int frame, double pixelSpacing, int rows, int columns,
               QRect roi);
    ~MtfInPlane();
    MtfInPlane(const MtfInPlane&) = delete;
    MtfInPlane& operator=(const MtfInPlane&) = delete;

    // Reads the ROI (at least 100 x 100 pixels) and appends the
    // "MTF_xy(H)" or "MTF_xy(V)" block. False, with nothing appended and the
    // ROI matrix released, when the ROI cannot be read, holds no usable line
    // or is too tall for its width to give a profile.
    bool measure(QStringList* resl);

    // The steps of the run, in this order.
    void orient();
    bool fitLine();
    bool buildProfile();
    void rebinProfile();
    void windowLsf();
    void frequencyAxis();
    void computeMtf();
    void resampleMtf();
    void findMtfLevels();

    DcmFileFormat* dcm;  // not owned
    int frame;
    double pixelSpacing;  // mm
    double* esf;          // the binned line profile
    double* lsf;
    double* freq;
    double* mtf;  // FFT magnitude, not normalised
    double* gridFreq;
    double* gridMtf;  // normalised to its maximum
    double* nyquistFreq;
    double* nyquistMtf;  // normalised to its maximum
    double mtf50;
    double mtf10;
    double slope;  // line columns per row
    int oversampling;
    int length;  // values in the array being worked on
    int gridCount;
    int nyquistCount;
    QString label;
};
