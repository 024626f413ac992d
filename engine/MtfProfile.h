#pragma once

class DcmFileFormat;
class QString;
class QStringList;
class RoiData;

// Steps that the edge MTF and the in-plane MTF share: the tilt fit, the
// oversampled profile across a slightly tilted structure, its 0.1-pixel
// bins, the centred and windowed line spread function, the frequency axis,
// the FFT magnitude, the two output grids and the result block.
//
// Arrays handed out or replaced here are allocated with array new; the
// member that holds them owns them. A replaced array is deleted.
namespace mtfprofile {

// True when pixelSpacing (mm) is above 0 and its 0.1 /mm grid count fits
// an int; any other spacing would make the output grids meaningless.
bool usableSpacing(double pixelSpacing);

// Reads roi's rectangle of the frame into its matrix. False, with nothing
// read, when the ROI is under 100 pixels high or wide or the spacing is not
// usable; false when the pixel data cannot be read.
bool readMtfRoi(RoiData& roi, DcmFileFormat* dcm, int frame, double pixelSpacing);

// Verdict on a fitted line y = c0 + c1*x (x the structure's column, y the
// row counted upward): false when c1 is 0 or R2 < 0.7. Otherwise *slope =
// 1/c1 (columns per row) and true when |slope| lies between tan 1 and
// tan 5 degrees, both bounds included.
bool acceptTilt(double c1, double R2, double* slope);

// Least-squares line through the n points (x, y), judged by acceptTilt.
// *slope is written whenever the line passes the c1 and R2 tests.
bool fitTilt(const double* x, const double* y, int n, double* slope);

// Interleaves the rows of roi's matrix along the tilt into one profile at
// 1/N pixel steps. A negative slope first reverses the row order (roi's
// matrix replaced) and is negated. Writes oversampling (N = 1/slope
// rounded, halves up) and replaces profile by N*(W - K + 1) values, K =
// H/N periods, length set to that count. False when N lies outside 11..57
// or the ROI is too tall for its width to give any value.
bool buildOversampledProfile(RoiData& roi, double& slope, int& oversampling, double*& profile,
                             int& length);

// Replaces the profile (length samples 1/oversampling pixel apart) by the
// means of its 0.1-pixel bins; length becomes the bin count.
void rebinProfile(double*& profile, int& length, int oversampling);

// out = in (length values) rotated circularly so that its first maximum
// sits at the middle; unchanged when it lies within half a step of it.
void centreProfile(const double* in, double* out, int length);

// A new array of length/3 values: the central third of q minus baseline,
// under a Hann window that is 0 at both ends.
double* hannCentralThird(const double* q, int length, double baseline);

// A new array of count/2 + 1 frequencies (cycles per mm) for the FFT bins
// of count values 0.1 pixel apart, measured across an edge or line whose
// tilt is slope (columns per row).
double* frequencyAxis(int count, double pixelSpacing, double slope);

// A new array of count/2 + 1 magnitudes of the forward FFT of values.
double* fftMagnitude(const double* values, int count);

// Interpolates (freq, mtf), length values, on the grid 0, 0.1, 0.2 ...
// /mm up to just under 2/pixelSpacing and on 129 frequencies from 0 to the
// Nyquist frequency; replaces the four grid arrays and sets both counts.
void resampleOnGrids(const double* freq, const double* mtf, int length, double pixelSpacing,
                     double*& gridFreq, double*& gridMtf, int& gridCount, double*& nyquistFreq,
                     double*& nyquistMtf, int& nyquistCount);

// Appends the four-field MTF block: title, the 50% and 10% frequencies,
// header and one row per grid index, a grid's fields empty past its end,
// and the closing line.
void appendMtfBlock(QStringList* resl, const QString& label, double mtf50, double mtf10,
                    const double* gridFreq, const double* gridMtf, int gridCount,
                    const double* nyquistFreq, const double* nyquistMtf, int nyquistCount);

// Deletes the held array and holds the new one.
void replaceArray(double*& held, double* fresh);

}  // namespace mtfprofile
