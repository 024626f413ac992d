#include "Fft.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <fftw3.h>

namespace {

// The planner and plan destruction share FFTW's global state: only one
// thread may be in them at a time. Running a plan needs no lock.
std::mutex& plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};
struct PlanDestroy {
    void operator()(fftw_plan_s* p) const
    {
        const std::lock_guard<std::mutex> lock(plannerMutex());
        fftw_destroy_plan(p);
    }
};
using RealBuffer = std::unique_ptr<double, FftwFree>;
using ComplexBuffer = std::unique_ptr<fftw_complex, FftwFree>;
using Plan = std::unique_ptr<fftw_plan_s, PlanDestroy>;

RealBuffer allocReal(std::size_t count)
{
    return RealBuffer(static_cast<double*>(fftw_malloc(sizeof(double) * count)));
}

ComplexBuffer allocComplex(std::size_t count)
{
    return ComplexBuffer(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * count)));
}

// m[i][j] = copy[(i + sr) mod rows][(j + sc) mod cols]. The copy of every row
// sits in one buffer, so that a shift never reads an element it has overwritten
// and costs one allocation however many rows there are.
void rotate2d(double** m, int rows, int cols, int sr, int sc)
{
    if (!m || rows < 1 || cols < 1) return;
    const std::size_t width = static_cast<std::size_t>(cols);
    std::unique_ptr<double[]> copy(new double[static_cast<std::size_t>(rows) * width]);
    for (int i = 0; i < rows; ++i)
        std::memcpy(copy.get() + static_cast<std::size_t>(i) * width, m[i], sizeof(double) * width);
    for (int i = 0; i < rows; ++i) {
        const double* source = copy.get() + static_cast<std::size_t>((i + sr) % rows) * width;
        std::memcpy(m[i], source + sc, sizeof(double) * (cols - sc));
        std::memcpy(m[i] + (cols - sc), source, sizeof(double) * sc);
    }
}

}  // namespace

void fft1d(const double* input, double* re, double* im, int n)
{
    if (!input || !re || !im || n < 1) return;
    const int half = n / 2 + 1;
    RealBuffer real = allocReal(n);
    ComplexBuffer spectrum = allocComplex(half);
    if (!real || !spectrum) throw std::bad_alloc();
    Plan plan;
    {
        const std::lock_guard<std::mutex> lock(plannerMutex());
        plan.reset(fftw_plan_dft_r2c_1d(n, real.get(), spectrum.get(), FFTW_ESTIMATE));
    }
    if (!plan) throw std::bad_alloc();
    // Planning may scribble on the buffers, so the data goes in afterwards.
    std::memcpy(real.get(), input, sizeof(double) * n);
    fftw_execute(plan.get());

    const fftw_complex* bins = spectrum.get();
    for (int k = 0; k < half; ++k) {
        re[k] = bins[k][0];
        im[k] = bins[k][1];
    }
    // The spectrum of real data is Hermitian: the upper bins are conjugates.
    for (int k = half; k < n; ++k) {
        re[k] = bins[n - k][0];
        im[k] = -bins[n - k][1];
    }
}

void fft2d(double** input, double** re, double** im, int rows, int cols)
{
    if (!input || !re || !im || rows < 1 || cols < 1) return;
    const int halfCols = cols / 2 + 1;
    const std::size_t r = static_cast<std::size_t>(rows);
    RealBuffer real = allocReal(r * static_cast<std::size_t>(cols));
    ComplexBuffer spectrum = allocComplex(r * static_cast<std::size_t>(halfCols));
    if (!real || !spectrum) throw std::bad_alloc();
    Plan plan;
    {
        const std::lock_guard<std::mutex> lock(plannerMutex());
        plan.reset(fftw_plan_dft_r2c_2d(rows, cols, real.get(), spectrum.get(), FFTW_ESTIMATE));
    }
    if (!plan) throw std::bad_alloc();
    for (int i = 0; i < rows; ++i)
        std::memcpy(real.get() + static_cast<std::size_t>(i) * cols, input[i],
                    sizeof(double) * cols);
    fftw_execute(plan.get());

    const fftw_complex* bins = spectrum.get();
    for (int i = 0; i < rows; ++i) {
        const fftw_complex* row = bins + static_cast<std::size_t>(i) * halfCols;
        for (int j = 0; j < halfCols; ++j) {
            re[i][j] = row[j][0];
            im[i][j] = row[j][1];
        }
        const fftw_complex* mirror = bins + static_cast<std::size_t>((rows - i) % rows) * halfCols;
        for (int j = halfCols; j < cols; ++j) {
            re[i][j] = mirror[cols - j][0];
            im[i][j] = -mirror[cols - j][1];
        }
    }
}

void fftShift2d(double** m, int rows, int cols)
{
    rotate2d(m, rows, cols, (rows - 1) / 2 + 1, (cols - 1) / 2 + 1);
}

void ifftShift2d(double** m, int rows, int cols)
{
    rotate2d(m, rows, cols, rows / 2, cols / 2);
}

void FftwFreeDoubles::operator()(double* p) const
{
    fftw_free(p);
}

FftwBuffer fftwBuffer(std::size_t doubles)
{
    if (doubles > static_cast<std::size_t>(-1) / sizeof(double)) throw std::bad_alloc();
    FftwBuffer buffer(static_cast<double*>(fftw_malloc(sizeof(double) * doubles)));
    if (!buffer) throw std::bad_alloc();
    return buffer;
}

RealTransform2d::RealTransform2d(int rows, int cols) : plan_(nullptr)
{
    if (rows < 1 || cols < 1) throw std::bad_alloc();
    const std::size_t r = static_cast<std::size_t>(rows);
    // Planned on buffers of its own, the same way fft2d plans: the same
    // plan gives the same numbers, and planning may scribble on them.
    FftwBuffer real = fftwBuffer(r * static_cast<std::size_t>(cols));
    FftwBuffer spectrum = fftwBuffer(2 * r * static_cast<std::size_t>(cols / 2 + 1));
    const std::lock_guard<std::mutex> lock(plannerMutex());
    plan_ = fftw_plan_dft_r2c_2d(rows, cols, real.get(),
                                 reinterpret_cast<fftw_complex*>(spectrum.get()), FFTW_ESTIMATE);
    if (!plan_) throw std::bad_alloc();
}

RealTransform2d::~RealTransform2d()
{
    PlanDestroy()(static_cast<fftw_plan>(plan_));
}

void RealTransform2d::execute(double* input, double* halfSpectrum) const
{
    fftw_execute_dft_r2c(static_cast<fftw_plan>(plan_), input,
                         reinterpret_cast<fftw_complex*>(halfSpectrum));
}
