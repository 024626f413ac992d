#include "Nps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <gsl/gsl_poly.h>

#include "DicomAccess.h"
#include "Fft.h"
#include "Matrix.h"
#include "MeasurementState.h"
#include "Parallel.h"
#include "Statistics.h"

namespace {

constexpr int kRoiSize = 1152;
constexpr int kSubSize = 256;
constexpr int kSubStep = 128;
constexpr int kGrid = 8;
constexpr int kCentre = 128;
// One profile value per frequency of the grid.
constexpr int kBins = kNyquistGridSize;
constexpr int kFields = 4;

double** newSubMatrix()
{
    return allocMatrix(kSubSize, kSubSize);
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

// The scale of each power in the sum: pixel area (mm^2) over the samples
// per sub-region and the sub-region count, over the squared mean unless that
// is 0.
double spectrumScale(double pixelSpacing, double mean)
{
    double scale = pixelSpacing * pixelSpacing / 65536.0 / 64.0;
    if (mean != 0.0) scale /= mean * mean;
    return scale;
}

// A sum carried as a double and the exact rounding error of every addition
// (two-sum), so that the ROI's sum is known to far below the last bit of its
// mean.
struct CompensatedSum {
    double sum = 0.0;
    double error = 0.0;

    void add(double v)
    {
        const double s = sum + v;
        const double back = s - sum;
        error += (sum - (s - back)) + (v - back);
        sum = s;
    }
    void add(const CompensatedSum& other)
    {
        add(other.sum);
        error += other.error;
    }
};

// The values of one ROI row in four interleaved sums, so that the additions
// need not wait on each other.
CompensatedSum rowSum(const double* row)
{
    CompensatedSum lanes[4];
    for (int k = 0; k < kRoiSize; k += 4)
        for (int l = 0; l < 4; ++l) lanes[l].add(row[k + l]);
    for (int l = 1; l < 4; ++l) lanes[0].add(lanes[l]);
    return lanes[0];
}

// The ROI's mean from its row sums (in row order, whatever thread made
// them): correctly rounded unless within a relative 1e-25 of a tie.
double meanOfRows(const CompensatedSum* rows)
{
    CompensatedSum total;
    for (int r = 0; r < kRoiSize; ++r) total.add(rows[r]);
    const double n = double(kRoiSize) * kRoiSize;
    const double q = total.sum / n;
    // The remainder of the division, exact through the fused multiply-add.
    const double remainder = std::fma(-q, n, total.sum) + total.error;
    return q + remainder / n;
}

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The 64 sub-region spectra, computed as subRoi and powerSpectrum do it but
// without their matrices: one transform plan for all, the input shift
// folded into the copy-in and the output shift into the index of the sum,
// the power read from the half spectrum (a mirrored element differs from
// its twin only in the sign of its imaginary part). The transforms of a
// batch of sixteen run side by side, then the rows of the sum; each element
// of the sum still takes the 64 terms in sub-region order, so every number
// is the same as along the plain route. The sum is for a given mean, or for
// an estimate of the mean made first, beside the caller's own work.
class SpectrumBatches {
public:
    SpectrumBatches(double** roi, double pixelSpacing, double** sum)
        : roi_(roi),
          pixelSpacing_(pixelSpacing),
          sum_(sum),
          transform_(kSubSize, kSubSize),
          buffers_(std::size_t(std::max(1, threadSlots())))
    {
        for (std::vector<double>& power : powers_) power.resize(std::size_t(kSubSize) * kHalf);
    }
    SpectrumBatches(const SpectrumBatches&) = delete;
    SpectrumBatches& operator=(const SpectrumBatches&) = delete;

    // The sum for the given mean; false when a loop was cut short (by a
    // loop around this one that stopped), the sum then of no use.
    bool run(double mean)
    {
        clearSum();
        const double scale = spectrumScale(pixelSpacing_, mean);
        for (int first = 0; first < kGrid * kGrid; first += kBatch) {
            if (!parallelAll(kBatch,
                             [&](std::size_t k) {
                                 transform(first + int(k), mean, buffersOfThisThread(), powers_[k]);
                                 return true;
                             }) ||
                !parallelAll(kRowBlocks, [&](std::size_t block) {
                    for (int i = kSubSize * int(block) / kRowBlocks;
                         i < kSubSize * int(block + 1) / kRowBlocks; ++i)
                        for (int k = 0; k < kBatch; ++k) accumulate(i, scale, powers_[k].data());
                    return true;
                }))
                return false;
        }
        return true;
    }

    // here() on the calling thread while the sum is made for the mean that
    // this estimates from the ROI, which goes to `estimate`; false as run().
    bool runEstimatedBeside(const std::function<void()>& here, double& estimate)
    {
        bool made = false;
        runBeside(
            [&] {
                std::vector<CompensatedSum> rowSums(kRoiSize);
                if (!parallelAll(kRoiSize, [&](std::size_t r) {
                        rowSums[r] = rowSum(roi_[r]);
                        return true;
                    }))
                    return;
                estimate = meanOfRows(rowSums.data());
                made = run(estimate);
            },
            here);
        return made;
    }

private:
    static constexpr int kBatch = 16;
    static constexpr int kRowBlocks = 16;
    static constexpr int kHalf = kSubSize / 2 + 1;

    struct Buffers {
        FftwBuffer input = fftwBuffer(std::size_t(kSubSize) * kSubSize);
        FftwBuffer spectrum = fftwBuffer(std::size_t(2) * kSubSize * kHalf);
    };

    // The transform buffers of the thread in its slot, made at its first
    // transform.
    Buffers& buffersOfThisThread()
    {
        std::unique_ptr<Buffers>& own = buffers_[std::size_t(threadSlot())];
        if (!own) own.reset(new Buffers);
        return *own;
    }

    void clearSum()
    {
        for (int i = 0; i < kSubSize; ++i) std::fill(sum_[i], sum_[i] + kSubSize, 0.0);
    }

    // Sub-region a minus the mean, shifted by half its size both ways; the
    // power of its half spectrum.
    void transform(int a, double mean, Buffers& buffers, std::vector<double>& power) const
    {
        const int row0 = kSubStep * (a / kGrid);
        const int col0 = kSubStep * (a % kGrid);
        constexpr int half = kSubSize / 2;
        double* in = buffers.input.get();
        for (int i = 0; i < kSubSize; ++i) {
            const double* source = roi_[row0 + (i + half) % kSubSize] + col0;
            double* line = in + std::size_t(i) * kSubSize;
            for (int j = 0; j < half; ++j) line[j] = source[half + j] - mean;
            for (int j = half; j < kSubSize; ++j) line[j] = source[j - half] - mean;
        }
        const double* spectrum = buffers.spectrum.get();
        transform_.execute(in, buffers.spectrum.get());
        const std::size_t count = std::size_t(kSubSize) * kHalf;
        for (std::size_t k = 0; k < count; ++k) {
            const double re = spectrum[2 * k];
            const double im = spectrum[2 * k + 1];
            power[k] = re * re + im * im;
        }
    }

    // Row i of the centred spectrum: frequency row u = (i + 128) mod 256,
    // columns v = 128, 129..255 (mirrored: row -u, column 256 - v), 0..127.
    void accumulate(int i, double scale, const double* power) const
    {
        constexpr int half = kSubSize / 2;
        const int u = (i + half) % kSubSize;
        const int mirrorU = (kSubSize - u) % kSubSize;
        const double* direct = power + std::size_t(kHalf) * u;
        const double* mirror = power + std::size_t(kHalf) * mirrorU;
        double* out = sum_[i];
        out[0] = direct[half] * scale + out[0];
        for (int j = 1; j < half; ++j) out[j] = mirror[half - j] * scale + out[j];
        for (int j = half; j < kSubSize; ++j) out[j] = direct[j - half] * scale + out[j];
    }

    double** roi_;
    const double pixelSpacing_;
    double** sum_;
    RealTransform2d transform_;
    // Sized by the constructing thread's arena: right only while the batches run in it.
    std::vector<std::unique_ptr<Buffers>> buffers_;  // by thread slot
    std::vector<double> powers_[kBatch];
};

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
    return runGuarded(resl, [&] {
        if (!resl) return false;
        // The sub-region grid covers exactly a 1152 x 1152 ROI; any other ROI, or
        // one reaching past the frame, is refused before anything is read.
        if (!roiInsideImage() || right - left + 1 != kRoiSize || bottom - top + 1 != kRoiSize)
            return false;

        releasePixels();
        pixels =
            readRoi(dcm, frame, rows, columns, QRect(QPoint(left, top), QPoint(right, bottom)));
        if (!pixels) return false;

        detrend();
        linearize();
        if (!meanAndSpectrum()) return false;
        releasePixels();

        frequencyAxis();
        profiles();

        resl->append(resultLine({"NNPS"}, kFields));
        resl->append(resultLine({"/mm", "Horz", "Vert", "Rad"}, kFields));
        for (int i = 0; i < kBins; ++i)
            resl->append(resultLine({formatNumber(freq[i]), formatNumber(horz[i]),
                                     formatNumber(vert[i]), formatNumber(radial[i])},
                                    kFields));
        resl->append(resultLine({}, kFields));
        return true;
    });
}

void Nps::detrend()
{
    std::vector<double> y(kRoiSize);
    std::vector<double> offsets(kRoiSize);

    for (int r = 0; r < kRoiSize; ++r) {
        const double* row = pixels[r];
        double sum = 0.0;
        for (int k = 0; k < kRoiSize; ++k) sum += row[k];
        y[r] = sum / kRoiSize;
    }
    trendOffsets(y.data(), kRoiSize, offsets.data());
    // The column sums gather each row right after its offset is taken off:
    // one sweep instead of two, the same sums in the same order.
    std::vector<double> columnSums(kRoiSize, 0.0);
    for (int r = 0; r < kRoiSize; ++r) {
        double* row = pixels[r];
        const double offset = offsets[r];
        for (int k = 0; k < kRoiSize; ++k) {
            row[k] -= offset;
            columnSums[k] += row[k];
        }
    }
    for (int k = 0; k < kRoiSize; ++k) y[k] = columnSums[k] / kRoiSize;
    trendOffsets(y.data(), kRoiSize, offsets.data());
    for (int r = 0; r < kRoiSize; ++r) {
        double* row = pixels[r];
        for (int k = 0; k < kRoiSize; ++k) row[k] -= offsets[k];
    }
}

bool Nps::averageSpectrum()
{
    if (nps) freeMatrix(nps, kSubSize);
    nps = nullptr;
    SubMatrix sum;
    SpectrumBatches batches(pixels, pixelSpacing, sum.m);
    if (!batches.run(mean)) return false;
    nps = std::exchange(sum.m, nullptr);
    return true;
}

bool Nps::meanAndSpectrum()
{
    if (nps) freeMatrix(nps, kSubSize);
    nps = nullptr;
    SubMatrix sum;
    SpectrumBatches batches(pixels, pixelSpacing, sum.m);
    // The running mean is serial and takes as long as the transforms: they
    // go ahead on an estimate meanwhile, and are done again in the runs
    // (about one in fifteen) where it is not the mean to the last bit.
    double estimate = 0.0;
    const bool made = batches.runEstimatedBeside([this] { mean = RoiData::mean(); }, estimate);
    if ((!made || !sameBits(estimate, mean)) && !batches.run(mean)) return false;
    nps = std::exchange(sum.m, nullptr);
    return true;
}

double Nps::estimatedMean()
{
    std::vector<CompensatedSum> rows(kRoiSize);
    for (int r = 0; r < kRoiSize; ++r) rows[r] = rowSum(pixels[r]);
    return meanOfRows(rows.data());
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
    for (int i = 0; i < kNyquistGridSize; ++i) freq.append(nyquistGridFrequency(i, pixelSpacing));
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
