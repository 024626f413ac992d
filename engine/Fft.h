#pragma once

// Forward, unnormalised discrete Fourier transforms of real data, returned
// as full-size real and imaginary parts into caller-owned storage.

void fft1d(const double* input, double* re, double* im, int n);
void fft2d(double** input, double** re, double** im, int rows, int cols);
// Moves the zero frequency from [0][0] to [rows/2][cols/2], in place.
void fftShift2d(double** m, int rows, int cols);
// Undoes fftShift2d, in place.
void ifftShift2d(double** m, int rows, int cols);
