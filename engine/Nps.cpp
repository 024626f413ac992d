#include "Nps.h"

#include <cmath>
#include <vector>

#include <gsl/gsl_poly.h>

#include "DicomAccess.h"
#include "Fft.h"
#include "Matrix.h"
#include "MeasurementState.h"
#include "Statistics.h"

namespace {

constexpr int kRoiSize = 1152;
constexpr int kSubSize = 256;
constexpr int kSubStep = 128;
constexpr int kGrid = 8;
constexpr int kCentre = 128;
constexpr int kBins = 129;

// A 256 x 256 matrix in the engine's row layout, left unset: every user
// writes all of it, so zeroing four of them per sub-region would be wasted.
double** newSubMatrix()
{
    double** m = new double*[kSubSize];
    for (int i = 0; i < kSubSize; ++i) m[i] = new double[kSubSize];
    return m;
}

// A 256 x 256 work matrix released on every path.
struct SubMatrix {
    double** m = newSubMatrix();
    SubMatrix() = default;
    explicit SubMatrix(double** adopted) : m(adopted) {}
    ~SubMatrix() { freeMatrix(m, kSubSize); }
    SubMatrix(const SubMatrix&) = delete;
    SubMatrix& operator=(const SubMatrix&) = delete;
};

// Least-squares line through (i, y[i]), i = 0..n-1, evaluated at every i and
// taken relative to its value at the centre: the offsets that remove the
// trend while keeping the mean of y (a least-squares line passes through the
// centroid, so its centre value is the mean of y).
void trendOffsets(const double* y, int n, double* offsets)
{
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = i;
    double c[2];
    double r2;
    polyFit(x.data(), y, n, c, 2, &r2);
    const double level = gsl_poly_eval(c, 2, (n - 1) * 0.5);
    for (int i = 0; i < n; ++i) offsets[i] = gsl_poly_eval(c, 2, x[i]) - level;
}

}  // namespace

Nps::Nps(DcmFileFormat* dcm, int frame, double pixelSpacing, int rows, int columns, QRect roi)
    : RoiData(rows, columns, roi),
      dcm(dcm),
      frame(frame),
      pixelSpacing(pixelSpacing),
      mean(0.0),
      nps(nullptr)
{
}

Nps::~Nps()
{
    if (nps) freeMatrix(nps, kSubSize);
}

bool Nps::measure(QStringList* resl)
{
    if (!resl) return false;
    // The sub-region grid covers exactly a 1152 x 1152 ROI; any other ROI, or
    // one reaching past the frame, is refused before anything is read.
    if (right - left + 1 != kRoiSize || bottom - top + 1 != kRoiSize || left < 0 || top < 0 ||
        right >= columns || bottom >= rows)
        return false;

    releasePixels();
    pixels = readRoi(dcm, frame, rows, columns, QRect(QPoint(left, top), QPoint(right, bottom)));
    if (!pixels) return false;

    detrend();
    linearize();
    mean = RoiData::mean();
    averageSpectrum();
    releasePixels();

    frequencyAxis();
    profiles();

    resl->append(resultLine({"NNPS"}, 4));
    resl->append(resultLine({"/mm", "Horz", "Vert", "Rad"}, 4));
    for (int i = 0; i < kBins; ++i)
        resl->append(resultLine({formatNumber(freq[i]), formatNumber(horz[i]),
                                 formatNumber(vert[i]), formatNumber(radial[i])},
                                4));
    resl->append(resultLine({}, 4));
    return true;
}

void Nps::detrend()
{
    std::vector<double> y(kRoiSize);
    std::vector<double> offsets(kRoiSize);

    for (int r = 0; r < kRoiSize; ++r) {
        double sum = 0.0;
        for (int k = 0; k < kRoiSize; ++k) sum += pixels[r][k];
        y[r] = sum / kRoiSize;
    }
    trendOffsets(y.data(), kRoiSize, offsets.data());
    for (int r = 0; r < kRoiSize; ++r)
        for (int k = 0; k < kRoiSize; ++k) pixels[r][k] -= offsets[r];

    for (int k = 0; k < kRoiSize; ++k) y[k] = 0.0;
    for (int r = 0; r < kRoiSize; ++r)
        for (int k = 0; k < kRoiSize; ++k) y[k] += pixels[r][k];
    for (int k = 0; k < kRoiSize; ++k) y[k] /= kRoiSize;
    trendOffsets(y.data(), kRoiSize, offsets.data());
    for (int r = 0; r < kRoiSize; ++r)
        for (int k = 0; k < kRoiSize; ++k) pixels[r][k] -= offsets[k];
}

void Nps::averageSpectrum()
{
    // Pixel area over the samples per sub-region and the sub-region count.
    double scale = pixelSpacing * pixelSpacing / 65536.0 / 64.0;
    if (mean != 0.0) scale /= mean * mean;

    if (nps) freeMatrix(nps, kSubSize);
    nps = allocMatrix(kSubSize, kSubSize);
    for (int a = 0; a < kGrid * kGrid; ++a) {
        SubMatrix sub(subRoi(a));
        SubMatrix power(powerSpectrum(sub.m));
        for (int i = 0; i < kSubSize; ++i)
            for (int j = 0; j < kSubSize; ++j) nps[i][j] = power.m[i][j] * scale + nps[i][j];
    }
}

double** Nps::subRoi(int a)
{
    const int row0 = kSubStep * (a / kGrid);
    const int col0 = kSubStep * (a % kGrid);
    double** sub = newSubMatrix();
    for (int i = 0; i < kSubSize; ++i)
        for (int j = 0; j < kSubSize; ++j) sub[i][j] = pixels[row0 + i][col0 + j] - mean;
    return sub;
}

double** Nps::powerSpectrum(double** sub)
{
    ifftShift2d(sub, kSubSize, kSubSize);
    SubMatrix re;
    SubMatrix im;
    fft2d(sub, re.m, im.m, kSubSize, kSubSize);
    fftShift2d(re.m, kSubSize, kSubSize);
    fftShift2d(im.m, kSubSize, kSubSize);
    double** power = newSubMatrix();
    for (int i = 0; i < kSubSize; ++i)
        for (int j = 0; j < kSubSize; ++j)
            power[i][j] = re.m[i][j] * re.m[i][j] + im.m[i][j] * im.m[i][j];
    return power;
}

void Nps::frequencyAxis()
{
    freq.clear();
    for (int i = 0; i < kBins; ++i) freq.append((i / pixelSpacing) * 0.00390625);
}

void Nps::profiles()
{
    horz.clear();
    vert.clear();
    radial.clear();
    for (int k = 0; k < kBins; ++k) {
        const int t = (kCentre + k) % kSubSize;
        horz.append(nps[kCentre][t]);
        vert.append(nps[t][kCentre]);
    }

    double sums[kBins] = {};
    int counts[kBins] = {};
    for (int i = 0; i < kSubSize; ++i) {
        for (int j = 0; j < kSubSize; ++j) {
            const int di = i - kCentre;
            const int dj = j - kCentre;
            const int d = static_cast<int>(std::floor(std::sqrt(double(di * di + dj * dj))));
            if (d >= kBins) continue;
            sums[d] += nps[i][j];
            ++counts[d];
        }
    }
    for (int d = 0; d < kBins; ++d) radial.append(sums[d] / counts[d]);
}
