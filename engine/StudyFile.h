#pragma once

#include <QString>

#include <atomic>
#include <functional>

class DcmFileFormat;

// The one place where a study's files are read. A file is held as the
// viewer and the measurements use it: every value, native pixel data above
// all, in memory (nothing is read from the file afterwards, so a file that
// is changed or removed later does not change the study), and encapsulated
// pixel data decompressed to Explicit VR Little Endian with the registered
// decoders, the compressed fragments dropped. Forged compressed frames and
// native values longer than the file are refused before anything of their
// size is allocated, except in a deflated file: DCMTK inflates it whole when
// it opens it, allocating each value's declared length, and a value that the
// inflated data cannot fill then fails to open.
//
// The file, or null when it is no regular file, cannot be read, has no Pixel
// Data value or cannot be decompressed. The caller owns the file.
DcmFileFormat* loadStudyFile(const QString& path);

// loadStudyFile in two steps, for a caller that judges the header before
// the pixel data is read or decoded. openStudyFile: the header read, with
// long values left in the file (null as loadStudyFile, for the reasons that
// need no pixels, and for a header nested deeper than its parse may go).
// For both, *outOfMemory, when given, is set when they fail for want of
// memory (the file might be of use with more).
DcmFileFormat* openStudyFile(const QString& path, bool* outOfMemory = nullptr);
// holdStudyFile: the pixel data of a file that openStudyFile gave checked,
// and every value into memory, compressed pixel data decompressed
// (decompressPixelData: frameDone after each frame decoded side by side),
// native pixel data read in shares (frameDone as each frame's bytes have
// been read); a set `cancel` stops either. False when that fails; the file
// is then of no use.
bool holdStudyFile(DcmFileFormat* file, const QString& path,
                   const std::function<void()>& frameDone = {},
                   const std::atomic<bool>* cancel = nullptr, bool* outOfMemory = nullptr);

// Frees a loaded study as the loader hands it over: each file (allocated
// singly), then the arrays (array new). Null arrays free nothing.
void freeStudy(DcmFileFormat** dcms, int* framesPerFile, double* pixelSpacings, int fileCount);
