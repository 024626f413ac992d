#pragma once

#include <QRect>

// The part every measurement begins with: the image size, the inclusive
// ROI rectangle in image pixels and the ROI's values of one frame.
// Destroying the object frees no matrix: every run releases its own.
class RoiData {
public:
    RoiData(int rows, int columns, QRect roi);

    void freePixels();     // only with a matrix held
    void releasePixels();  // frees the matrix when one is held
    void transpose();      // also swaps the rectangle's extents
    void flipHorizontal();
    void flipVertical();
    double mean();
    double variance();  // divisor H*W - 1
    double maximum();
    void linearize();  // pixel value back to dose through the linear model

    int rows;
    int columns;
    int left;
    int top;
    int right;
    int bottom;
    double** pixels;  // (bottom - top + 1) rows of (right - left + 1) values, or null
};
