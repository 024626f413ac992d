#pragma once

#include <QRect>

class DcmFileFormat;
class RoiData;

// Reads rect of frame (from 0) from file into data's matrix, maps it back to
// dose through the linear model when toDose is set, and gives the mean and
// the SD (sample variance, n - 1) of the values. rect must have the shape of
// data's rectangle. The matrix is released again before the call returns;
// false, with mean and sd untouched, when the read fails.
bool roiMeanSd(RoiData& data, DcmFileFormat* file, int frame, const QRect& rect, bool toDose,
               double* mean, double* sd);
