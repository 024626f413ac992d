#pragma once

class DcmFileFormat;
class QStringList;
class RoiData;

// Steps that the edge MTF and the in-plane MTF share: the order of the run,
// the tilt fit, the oversampled profile across a slightly tilted structure,
// its 0.1-pixel bins, the centred and windowed line spread function, the
// frequency axis, the FFT magnitude, the two output grids and the result
// block.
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

// The steps below work on an MTF object (MtfEdge or MtfInPlane, which
// declare the same members by the same names) and are defined for those
// two classes.

// The members' state before a run: the eight arrays null, the numbers 0,
// label empty. dcm, frame and pixelSpacing are left as they are.
template <class Mtf>
void clearMtfMembers(Mtf& m);
// Deletes the eight arrays (null ones included).
template <class Mtf>
void freeMtfArrays(Mtf& m);

// Interleaves the rows of m's ROI matrix along the tilt into one profile
// at 1/N pixel steps, in m.esf. A negative m.slope first reverses the row
// order (the matrix replaced) and is negated. Writes m.oversampling (N =
// 1/slope rounded, halves up) and replaces m.esf by N*(W - K + 1) values,
// K = H/N periods, m.length set to that count. False when N lies outside
// 11..57 or the ROI is too tall for its width to give any value.
template <class Mtf>
bool buildOversampledProfile(Mtf& m);

// Replaces m.esf (m.length samples 1/m.oversampling pixel apart) by the
// means of its 0.1-pixel bins; m.length becomes the bin count.
template <class Mtf>
void rebinProfile(Mtf& m);

// out = in (length values) rotated circularly so that its first maximum
// sits at the middle; unchanged when it lies within half a step of it.
void centreProfile(const double* in, double* out, int length);

// A new array of length/3 values: the central third of q minus baseline,
// under a Hann window that is 0 at both ends.
double* hannCentralThird(const double* q, int length, double baseline);

// Replaces m.freq by m.length/2 + 1 frequencies (cycles per mm) for the
// FFT bins of the m.length values of m.lsf, 0.1 pixel apart, measured across
// an edge or line whose tilt is m.slope (columns per row).
template <class Mtf>
void frequencyAxis(Mtf& m);

// A new array of count/2 + 1 magnitudes of the forward FFT of values.
double* fftMagnitude(const double* values, int count);

// Interpolates (m.freq, m.mtf), m.length values, on the grid 0, 0.1, 0.2
// ... /mm up to just under 2/m.pixelSpacing and on the Nyquist grid of
// nyquistGridFrequency; replaces the four grid arrays and sets both counts.
template <class Mtf>
void resampleOnGrids(Mtf& m);

// Appends m's four-field MTF block: title (m.label), the 50% and 10%
// frequencies, header and one row per grid index, a grid's fields empty
// past its end, and the closing line.
template <class Mtf>
void appendMtfBlock(const Mtf& m, QStringList* resl);

// Whether the run maps the ROI's values back to dose before the steps.
enum class DoseMapping { ToDose, StoredValues };

// The run both kinds share, inside RoiData::runGuarded: reads m's ROI
// (readMtfRoi), maps it to dose when asked, orients it, fits the tilt and
// builds the profile, releasing the ROI matrix once the profile no longer
// needs it (on every path), then runs the kind's remaining steps and
// appends the block. False, with nothing appended, when reading, fit or
// build fails.
template <class Mtf, class Steps>
bool runMtf(Mtf& m, QStringList* resl, DoseMapping mapping, bool (Mtf::*fit)(),
            bool (Mtf::*build)(), Steps remainingSteps)
{
    return m.runGuarded(resl, [&] {
        if (!readMtfRoi(m, m.dcm, m.frame, m.pixelSpacing)) return false;
        if (mapping == DoseMapping::ToDose) m.linearize();

        m.orient();
        if (!(m.*fit)()) {
            m.releasePixels();
            return false;
        }
        const bool built = (m.*build)();
        m.releasePixels();
        if (!built) return false;

        remainingSteps();
        appendMtfBlock(m, resl);
        return true;
    });
}

// Deletes the held array and holds the new one.
void replaceArray(double*& held, double* fresh);

}  // namespace mtfprofile
