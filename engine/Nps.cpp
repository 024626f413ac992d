#include "Nps.h"

#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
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

// The 64 sub-region spectra, computed as subRoi and powerSpectrum do it but
// without their matrices: one transform plan for all, the input shift
// folded into the copy-in and the output shift into the index of the sum,
// the power read from the half spectrum (a mirrored element differs from
// its twin only in the sign of its imaginary part). The transforms of a
// batch of sixteen run on up to four threads; each element of the sum still takes the
// 64 terms in sub-region order, so every number is the same as along the
// plain route.
class SpectrumBatches {
public:
    SpectrumBatches(double** roi, double mean, double scale, double** sum)
        : roi_(roi), mean_(mean), scale_(scale), sum_(sum), transform_(kSubSize, kSubSize)
    {
        for (Buffers& buffers : buffers_) {
            buffers.input = fftwBuffer(std::size_t(kSubSize) * kSubSize);
            buffers.spectrum = fftwBuffer(std::size_t(2) * kSubSize * kHalf);
        }
        for (std::vector<double>& power : powers_) power.resize(std::size_t(kSubSize) * kHalf);
    }

    void run()
    {
        // Threads that cannot be started leave their share to the others.
        std::vector<std::thread> helpers;
        try {
            for (int t = 1; t < kThreads; ++t)
                helpers.emplace_back(&SpectrumBatches::work, this, t);
        } catch (const std::system_error&) {
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            workers_ = int(helpers.size()) + 1;
            started_ = true;
        }
        wake_.notify_all();
        work(0);
        for (std::thread& helper : helpers) helper.join();
    }

private:
    static constexpr int kThreads = 4;
    static constexpr int kBatch = 16;
    static constexpr int kHalf = kSubSize / 2 + 1;

    struct Buffers {
        FftwBuffer input;
        FftwBuffer spectrum;
    };

    // Worker t of workers_: its share of each batch's transforms, then, once
    // all are done, its share of the rows of the sum, and so on.
    void work(int t)
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return started_; });
        }
        const int workers = workers_;
        const int rowsFrom = kSubSize * t / workers;
        const int rowsTo = kSubSize * (t + 1) / workers;
        for (int first = 0; first < kGrid * kGrid; first += kBatch) {
            for (int k = t; k < kBatch; k += workers) transform(first + k, buffers_[t], powers_[k]);
            barrier(workers);
            for (int i = rowsFrom; i < rowsTo; ++i)
                for (int k = 0; k < kBatch; ++k) accumulate(i, powers_[k].data());
            barrier(workers);
        }
    }

    // Sub-region a minus the mean, shifted by half its size both ways; the
    // power of its half spectrum.
    void transform(int a, Buffers& buffers, std::vector<double>& power) const
    {
        const int row0 = kSubStep * (a / kGrid);
        const int col0 = kSubStep * (a % kGrid);
        constexpr int half = kSubSize / 2;
        double* in = buffers.input.get();
        for (int i = 0; i < kSubSize; ++i) {
            const double* source = roi_[row0 + (i + half) % kSubSize] + col0;
            double* line = in + std::size_t(i) * kSubSize;
            for (int j = 0; j < half; ++j) line[j] = source[half + j] - mean_;
            for (int j = half; j < kSubSize; ++j) line[j] = source[j - half] - mean_;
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
    void accumulate(int i, const double* power) const
    {
        constexpr int half = kSubSize / 2;
        const int u = (i + half) % kSubSize;
        const int mirrorU = (kSubSize - u) % kSubSize;
        const double* direct = power + std::size_t(kHalf) * u;
        const double* mirror = power + std::size_t(kHalf) * mirrorU;
        double* out = sum_[i];
        out[0] = direct[half] * scale_ + out[0];
        for (int j = 1; j < half; ++j) out[j] = mirror[half - j] * scale_ + out[j];
        for (int j = half; j < kSubSize; ++j) out[j] = direct[j - half] * scale_ + out[j];
    }

    void barrier(int workers)
    {
        if (workers == 1) return;
        std::unique_lock<std::mutex> lock(mutex_);
        const unsigned long generation = generation_;
        if (++arrived_ == workers) {
            arrived_ = 0;
            ++generation_;
            lock.unlock();
            wake_.notify_all();
            return;
        }
        wake_.wait(lock, [this, generation] { return generation_ != generation; });
    }

    double** roi_;
    const double mean_;
    const double scale_;
    double** sum_;
    RealTransform2d transform_;
    Buffers buffers_[kThreads];
    std::vector<double> powers_[kBatch];

    std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
    int workers_ = 1;
    int arrived_ = 0;
    unsigned long generation_ = 0;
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
        mean = RoiData::mean();
        averageSpectrum();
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

void Nps::averageSpectrum()
{
    // Pixel area over the samples per sub-region and the sub-region count.
    double scale = pixelSpacing * pixelSpacing / 65536.0 / 64.0;
    if (mean != 0.0) scale /= mean * mean;

    if (nps) freeMatrix(nps, kSubSize);
    nps = nullptr;
    double** sum = allocMatrix(kSubSize, kSubSize);
    try {
        SpectrumBatches batches(pixels, mean, scale, sum);
        batches.run();
    } catch (...) {
        freeMatrix(sum, kSubSize);
        throw;
    }
    nps = sum;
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
