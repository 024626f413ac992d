#pragma once

#include <QList>
#include <QRect>
#include <QStringList>

#include "RoiData.h"

class DcmFileFormat;

// Normalised noise power spectrum of one frame over a 1152 x 1152 pixel ROI:
// 64 half-overlapping 256 x 256 sub-regions, cut along the horizontal and
// vertical frequency axes and averaged radially, at 129 frequencies from 0
// to the Nyquist frequency.
class Nps : public RoiData {
public:
    Nps(DcmFileFormat* dcm, int frame, double pixelSpacing, int rows, int columns, QRect roi);
    ~Nps();
    Nps(const Nps&) = delete;
    Nps& operator=(const Nps&) = delete;

    // Appends the "NNPS" block; false with nothing appended when the ROI is
    // not 1152 x 1152 pixels wholly inside the frame or cannot be read.
    bool measure(QStringList* resl);

    // Removes the linear trend along the rows, then along the columns, keeping
    // the ROI's mean.
    void detrend();
    // Fills nps from the held, detrended ROI and mean: the scaled sum, in
    // sub-region order, of powerSpectrum(subRoi(a)) for a = 0..63, to the
    // last bit, computed without those matrices and on up to four threads.
    // Throws std::bad_alloc when its memory cannot be had; false, nps left
    // null, when its work was cut short by a loop around it that stopped.
    bool averageSpectrum();
    // Sets mean to RoiData::mean() and fills nps as averageSpectrum then
    // would, to the last bit; the transforms run beside the serial mean on
    // estimatedMean() and again when that differs from the mean. Throws
    // std::bad_alloc when its memory cannot be had; false as
    // averageSpectrum().
    bool meanAndSpectrum();
    // The held ROI's mean from compensated sums, correctly rounded unless it
    // lies within a relative 1e-25 of a rounding tie. RoiData::mean()'s
    // long-double running mean gives the same number in most runs, never
    // with certainty.
    double estimatedMean();
    // Sub-region a (0..63) of the 8 x 8 grid minus the ROI mean; a new
    // 256 x 256 matrix the caller frees.
    double** subRoi(int a);
    // Squared magnitude of sub's transform, zero frequency at [128][128]; a
    // new 256 x 256 matrix the caller frees. sub is shifted in place.
    double** powerSpectrum(double** sub);
    void frequencyAxis();
    void profiles();

    DcmFileFormat* dcm;  // not owned
    int frame;
    double pixelSpacing;  // mm
    QList<double> freq;   // cycles/mm
    QList<double> horz;   // mm^2
    QList<double> vert;
    QList<double> radial;
    double mean;   // after detrending, in dose
    double** nps;  // 256 x 256, zero frequency at [128][128]; owned, null until computed
};
