#pragma once

#include <QRect>
#include <QString>

class DcmFileFormat;
class DcmTagKey;

// True when the path names a regular file that holds "DICM" at byte 128.
// Never blocks: a FIFO, device or socket is no DICOM file.
bool isDicomFile(const QString& path);
// True when the path names a regular file (after symbolic links); false for
// directories, FIFOs, devices and sockets, which must not be opened for a read.
bool isRegularFile(const QString& path);

// Reads DCMTK's data dictionary, which it otherwise reads when a file is
// first opened (about 10 ms): the program does it at start-up, so that the
// first study opens without that wait.
void loadDataDictionary();

// First value of the attribute (searched into sequences), NaN when absent.
double tagDouble(DcmFileFormat* file, const DcmTagKey& tag);
// First value of a top-level attribute, 0 when absent.
int tagInt(DcmFileFormat* file, const DcmTagKey& tag);

// Pixel spacing in mm: Pixel Spacing, then Imager Pixel Spacing, then
// Detector Element Spacing; NaN when none.
double readPixelSpacing(DcmFileFormat* file);
// Exposure in mAs from the first of its four sources; NaN when none.
double readExposureMas(DcmFileFormat* file);
// Writes Window Width and Center (NaN when absent); true when both are absent.
bool readWindow(DcmFileFormat* file, double& width, double& centre);

// The rescaled values of the inclusive rectangle roi in frame (from 0) as
// a new row-pointer matrix (rows of roi.width() doubles, array new; the
// caller frees it). Words are read unsigned (0..65535), then slope and
// intercept are applied when both are present. Null when the pixel data
// cannot be read, is not 16-bit, or does not hold the rectangle in that
// frame (0 <= left <= right < columns, 0 <= top <= bottom < rows).
double** readRoi(DcmFileFormat* file, int frame, int rows, int columns, QRect roi);
