/*
 * Builds noise-free images of a tilted, Gaussian-blurred edge or line by averaging the profile
 * exactly over each pixel, writes them as DICOM, and gives the analytic MTF they should yield plus
 * a parser for an MTF result block. render does the shared work; the edge and the line differ only
 * in the antiderivative and far-side tail passed to it.
 */
#include "SlantedTarget.h"

#include "DicomFixture.h"

#include <algorithm>
#include <cmath>

namespace fixture {

namespace {

const double kPi = 3.14159265358979323846;
// Sub-rows per pixel for the integration across the tilt (the integral
// along each sub-row is analytic).
const int kSubRows = 16;
// Beyond this many standard deviations the structure has no effect.
const double kReach = 10.0;

double normalCdf(double t)
{
    // Standard normal CDF: 0.5 at t = 0, rising to 1 as t grows.
    return 0.5 * std::erfc(-t / std::sqrt(2.0));
}

// Antiderivative of normalCdf.
double normalCdfIntegral(double t)
{
    // The derivative of t·Φ(t) is Φ + tφ and that of φ is −tφ, so the sum differentiates to Φ.
    return t * normalCdf(t) + std::exp(-0.5 * t * t) / std::sqrt(2.0 * kPi);
}

// Renders level + amplitude * f(t), t the signed distance from the line in
// units of sigma, averaged over each pixel; primitive is an antiderivative
// of f, tail the value of f beyond kReach on the positive side.
template <class Primitive>
QVector<quint16> render(const SlantedTarget& target, double level, double amplitude, double tail,
                        Primitive primitive)
{
    const double angle = target.angleDegrees * kPi / 180.0;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double scale = target.spacing / target.sigma;  // t per pixel
    // For angles from 0 to 90 degrees a unit pixel spans c + s pixels across the line, so its t
    // stays within halfExtent of tc; pixels wholly past kReach skip integration.
    const double halfExtent = 0.5 * scale * (c + s);
    QVector<quint16> values(target.rows * target.columns);
    for (int r = 0; r < target.rows; ++r) {
        for (int col = 0; col < target.columns; ++col) {
            const double tc =
                scale * ((col + 0.5 - target.centreX) * c - (r + 0.5 - target.centreY) * s);
            double mean;
            if (tc - halfExtent > kReach) {
                mean = tail;
            } else if (tc + halfExtent < -kReach) {
                mean = 0.0;
            } else {
                double sum = 0.0;
                // Along one sub-row t changes linearly across the pixel from t0 to t1, so the mean
                // of f there is (F(t1) - F(t0)) / (t1 - t0); with the defaults scale is about
                // 1.67.
                for (int k = 0; k < kSubRows; ++k) {
                    const double y = r + (k + 0.5) / kSubRows - target.centreY;
                    const double t0 = scale * ((col - target.centreX) * c - y * s);
                    const double t1 = t0 + scale * c;
                    sum += (primitive(t1) - primitive(t0)) / (scale * c);
                }
                mean = sum / kSubRows;
            }
            const double v = std::round(level + amplitude * mean);
            values[r * target.columns + col] = quint16(std::clamp(v, 0.0, 65535.0));
        }
    }
    return values;
}

}  // namespace

QVector<quint16> slantedEdge(const SlantedTarget& target)
{
    // The mean rises from 0 to 1 across the line, taking pixels from low on one side to high on
    // the other.
    return render(target, target.low, target.high - target.low, 1.0, normalCdfIntegral);
}

QVector<quint16> slantedLine(const SlantedTarget& target)
{
    // exp(-t^2 / 2) integrates to sqrt(2 pi) * normalCdf.
    return render(target, target.low, target.high - target.low, 0.0,
                  [](double t) { return std::sqrt(2.0 * kPi) * normalCdf(t); });
}

QVector<quint16> turned(const QVector<quint16>& values, int rows, int columns)
{
    QVector<quint16> out(values.size());
    for (int r = 0; r < columns; ++r)
        for (int c = 0; c < rows; ++c) out[r * rows + c] = values[(rows - 1 - c) * columns + r];
    return out;
}

DcmFileFormat* writeTarget(const SlantedTarget& target, TargetKind kind, bool turn,
                           const QString& path, int* rows, int* columns)
{
    DicomRecipe recipe;
    recipe.rows = target.rows;
    recipe.columns = target.columns;
    recipe.values = kind == TargetKind::Edge ? slantedEdge(target) : slantedLine(target);
    if (turn) {
        recipe.values = turned(recipe.values, target.rows, target.columns);
        std::swap(recipe.rows, recipe.columns);
    }
    recipe.spacing(target.spacing);
    if (rows) *rows = recipe.rows;
    if (columns) *columns = recipe.columns;
    return writeAndLoad(recipe, path);
}

double worstMtfDeviation(const QVector<double>& freq, const QVector<double>& mtf, double upTo,
                         double sigma, double a)
{
    double worst = 0.0;
    // Stops at the first frequency past upTo, so freq is taken as ascending; 1e-9 keeps a point
    // equal to upTo.
    for (int i = 0; i < freq.size() && freq[i] <= upTo + 1e-9; ++i)
        worst = std::max(worst, std::fabs(mtf[i] - gaussianPixelMtf(freq[i], sigma, a)));
    return worst;
}

double gaussianPixelMtf(double f, double sigma, double a)
{
    const double x = kPi * f * a;
    const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
    // The sinc is the square pixel's aperture; its magnitude is taken because it turns negative
    // past f = 1 / a.
    return std::exp(-2.0 * kPi * kPi * sigma * sigma * f * f) * std::fabs(sinc);
}

bool parseMtfBlock(const QStringList& lines, const QString& separator, MtfBlock* block)
{
    // Entries 1 and 2 hold the level frequencies in their second field; entry 3 and the last entry
    // are not read.
    if (lines.size() < 6) return false;
    auto fields = [&](int i) { return lines[i].split(separator); };
    block->label = fields(0).value(0);
    bool ok50 = false;
    bool ok10 = false;
    block->mtf50 = fields(1).value(1).toDouble(&ok50);
    block->mtf10 = fields(2).value(1).toDouble(&ok10);
    if (fields(1).value(1) == "nan") block->mtf50 = NAN, ok50 = true;
    if (fields(2).value(1) == "nan") block->mtf10 = NAN, ok10 = true;
    if (!ok50 || !ok10) return false;
    for (int i = 4; i < lines.size() - 1; ++i) {
        const QStringList f = fields(i);
        if (f.size() != 5) return false;
        // Either column pair may be blank, so the two grids fill to their own lengths; field 4 is
        // not read.
        if (!f[0].isEmpty()) {
            block->gridFreq << f[0].toDouble();
            block->gridMtf << f[1].toDouble();
        }
        if (!f[2].isEmpty()) {
            block->nyquistFreq << f[2].toDouble();
            block->nyquistMtf << f[3].toDouble();
        }
    }
    return true;
}

}  // namespace fixture
