#pragma once

#include <QString>

class DcmFileFormat;

// The one place where a study's files are read. A file is held as the
// viewer and the measurements use it: every value, native pixel data above
// all, in memory (nothing is read from the file afterwards, so a file that
// is changed or removed later does not change the study), and encapsulated
// pixel data decompressed to Explicit VR Little Endian with the registered
// decoders, the compressed fragments dropped. Forged compressed frames and
// native values longer than the file are refused before anything of their
// size is allocated.
//
// The file, or null when it is no regular file, cannot be read, has no Pixel
// Data value or cannot be decompressed. The caller owns the file.
DcmFileFormat* loadStudyFile(const QString& path);

// Frees a loaded study as the loader hands it over: each file (allocated
// singly), then the arrays (array new). Null arrays free nothing.
void freeStudy(DcmFileFormat** dcms, int* framesPerFile, double* pixelSpacings, int fileCount);
