#pragma once

#include <QRect>
#include <QStringList>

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

    // True when the inclusive rectangle left..right, top..bottom is not
    // empty and lies within a rows x columns image. Computed in 64 bits, so
    // any corners, INT_MIN and INT_MAX included, give an answer; once it
    // holds, every extent of the rectangle fits an int.
    static bool insideImage(qint64 left, qint64 top, qint64 right, qint64 bottom, int rows,
                            int columns);
    // insideImage for this object's rectangle and image.
    bool roiInsideImage() const;

    // Runs a measurement's steps and turns whatever they throw (above all
    // std::bad_alloc) into the run's ordinary failure: false, the held
    // matrix released and resl as it was before. steps returns the run's
    // result.
    template <typename Steps>
    bool runGuarded(QStringList* resl, Steps steps);

    int rows;
    int columns;
    int left;
    int top;
    int right;
    int bottom;
    double** pixels;  // (bottom - top + 1) rows of (right - left + 1) values, or null
};

template <typename Steps>
bool RoiData::runGuarded(QStringList* resl, Steps steps)
{
    const int linesBefore = resl ? resl->size() : 0;
    try {
        return steps();
    } catch (...) {
        // Whatever failed, the program goes on; the run simply did not succeed.
    }
    releasePixels();
    if (resl)
        while (resl->size() > linesBefore) resl->removeLast();
    return false;
}
