#pragma once

#include <cstddef>
#include <memory>

// Forward, unnormalised discrete Fourier transforms of real data, returned
// as full-size real and imaginary parts into caller-owned storage.

// The output frequency grid of the noise power spectrum and of both MTF
// kinds: i / (256 * pixelSpacing) cycles per mm for i = 0..128, from 0 to the
// Nyquist frequency 1 / (2 * pixelSpacing) in 128 steps, as the bins of a
// 256-point transform up to its middle (pixelSpacing in mm).
constexpr int kNyquistGridSize = 129;
inline double nyquistGridFrequency(int i, double pixelSpacing)
{
    return (i / pixelSpacing) * 0.00390625;
}

void fft1d(const double* input, double* re, double* im, int n);
void fft2d(double** input, double** re, double** im, int rows, int cols);
// Moves the zero frequency from [0][0] to [rows/2][cols/2], in place.
void fftShift2d(double** m, int rows, int cols);
// Undoes fftShift2d, in place.
void ifftShift2d(double** m, int rows, int cols);

// A buffer of doubles from fftw_malloc, aligned as the transforms want it.
struct FftwFreeDoubles {
    void operator()(double* p) const;
};
using FftwBuffer = std::unique_ptr<double[], FftwFreeDoubles>;
// Throws std::bad_alloc when the memory cannot be had.
FftwBuffer fftwBuffer(std::size_t doubles);

// One forward real-to-complex transform of a rows x cols matrix, planned
// once (as fft2d plans it) and run on any number of buffer pairs, from any
// thread. Input: rows * cols doubles, row-major; output: the half spectrum,
// rows * (cols/2 + 1) (re, im) pairs, row-major; both from fftwBuffer.
class RealTransform2d {
public:
    // Throws std::bad_alloc when the plan or its buffers cannot be had.
    RealTransform2d(int rows, int cols);
    ~RealTransform2d();
    RealTransform2d(const RealTransform2d&) = delete;
    RealTransform2d& operator=(const RealTransform2d&) = delete;

    // Thread-safe; the input may be overwritten.
    void execute(double* input, double* halfSpectrum) const;

private:
    void* plan_;
};
