#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

class DcmFileFormat;

// Noise-free images of a slightly tilted edge or line for MTF tests, each
// pixel the exact mean of the blurred structure over the pixel's area.
namespace fixture {

// A straight structure through (centreX, centreY) in pixel units (pixel
// (r, c) covers x in [c, c + 1], y in [r, r + 1]), tilted by angleDegrees
// from the column direction so that it moves right going down.
struct SlantedTarget {
    int rows = 0;
    int columns = 0;
    double spacing = 0.1;  // mm per pixel
    double sigma = 0.06;   // Gaussian blur, mm
    double angleDegrees = 3.0;
    double centreX = 0.0;
    double centreY = 0.0;
    double low = 1000.0;   // edge: level left of the line; line: background
    double high = 3000.0;  // edge: level right of the line; line: background + peak
};

// Row-major values of a Gaussian-blurred step.
QVector<quint16> slantedEdge(const SlantedTarget& target);
// Row-major values of a line with a Gaussian profile of standard deviation sigma.
QVector<quint16> slantedLine(const SlantedTarget& target);
// The rows x columns image turned by 90 degrees clockwise (columns x rows).
QVector<quint16> turned(const QVector<quint16>& values, int rows, int columns);

// The target's frame as an edge or a line, turned by 90 degrees when asked
// (rows and columns then change places), written to path with its pixel
// spacing and loaded back. *rows and *columns get the frame's size. Null
// on failure; the caller deletes the file.
enum class TargetKind { Edge, Line };
DcmFileFormat* writeTarget(const SlantedTarget& target, TargetKind kind, bool turn,
                           const QString& path, int* rows = nullptr, int* columns = nullptr);

// exp(-2 pi^2 sigma^2 f^2) |sinc(f a)|: a Gaussian blur of sigma (mm) seen
// through square pixels of a (mm), at f cycles per mm.
double gaussianPixelMtf(double f, double sigma, double a);

// Largest |mtf - gaussianPixelMtf| over the frequencies up to upTo.
double worstMtfDeviation(const QVector<double>& freq, const QVector<double>& mtf, double upTo,
                         double sigma, double a);

// Columns of an MTF result block split at separator: the 0.1 /mm grid and
// the Nyquist grid, and the two level frequencies. False when the block
// does not have that form.
struct MtfBlock {
    QString label;
    double mtf50 = 0.0;
    double mtf10 = 0.0;
    QVector<double> gridFreq, gridMtf, nyquistFreq, nyquistMtf;
};
bool parseMtfBlock(const QStringList& lines, const QString& separator, MtfBlock* block);

}  // namespace fixture
