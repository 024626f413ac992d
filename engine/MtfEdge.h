#pragma once

#include <QRect>
#include <QString>

#include "RoiData.h"

class DcmFileFormat;
class QStringList;

// Edge MTF of one frame (kinds MTF_H and MTF_V): a straight edge between a
// low and a high level, tilted by 1 to 5 degrees against the ROI's shorter
// side, turned into an oversampled edge spread function, its derivative and
// the magnitude of its Fourier transform. Frequencies in cycles per mm.
// Created for one run; owns its work arrays (freed by the destructor).
class MtfEdge : public RoiData {
public:
    MtfEdge(DcmFileFormat* dcm, int frame, double pixelSpacing, int rows, int columns, QRect roi);
    ~MtfEdge();
    MtfEdge(const MtfEdge&) = delete;
    MtfEdge& operator=(const MtfEdge&) = delete;

    // Reads the ROI (at least 100 x 100 pixels), maps it back to dose and
    // appends the "MTF(H)" or "MTF(V)" block. False, with nothing appended
    // and the ROI matrix released, when the ROI cannot be read or holds no
    // usable edge.
    bool measure(QStringList* resl);

    // The steps of the run, in this order.
    void orient();
    bool fitEdge();
    bool buildEsf();
    void rebinEsf();
    void monotonizeEsf();
    void differentiate();
    void windowLsf();
    void frequencyAxis();
    void computeMtf();
    void resampleMtf();
    void findMtfLevels();

    DcmFileFormat* dcm;  // not owned
    int frame;
    double pixelSpacing;  // mm
    double* esf;
    double* lsf;
    double* freq;
    double* mtf;
    double* gridFreq;
    double* gridMtf;
    double* nyquistFreq;
    double* nyquistMtf;
    double mtf50;
    double mtf10;
    double slope;  // edge columns per row
    int oversampling;
    int length;  // values in the array being worked on
    int gridCount;
    int nyquistCount;
    QString label;
};
