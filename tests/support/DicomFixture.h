#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>
#include <QVector>

#include <functional>

#include <dcmtk/dcmdata/dctagkey.h>

class DcmDataset;
class DcmFileFormat;

// Writes small synthetic DICOM files with a file meta header for the tests.
namespace fixture {

enum class Syntax {
    ExplicitLittle,  // 1.2.840.10008.1.2.1
    ImplicitLittle,  // 1.2.840.10008.1.2
    DeflatedLittle,  // 1.2.840.10008.1.2.1.99, native pixel data deflated with the data set
    Rle,             // RLE lossless, DCMTK's encoder
    JpegLsLossless,  // JPEG-LS lossless, DCMTK's encoder
    JpegLsNear,      // JPEG-LS near-lossless (NEAR jpegLsNear), DCMTK's encoder
    JpegLossless,    // JPEG lossless SV1 (process 14), DCMTK's encoder
    JpegBaseline,    // JPEG baseline (process 1), 8-bit, DCMTK's encoder
    Jpeg2000Fake     // JPEG 2000 syntax over a fragment no decoder reads
};

// An attribute inside item `item` of sequence `sequence` (items created as needed).
struct SequenceAttribute {
    DcmTagKey sequence;
    int item;
    DcmTagKey tag;
    QString value;
};

struct DicomRecipe {
    int rows = 8;
    int columns = 8;
    int frames = 1;
    int bitsAllocated = 16;       // 16 (OW words) or 8 (OB bytes)
    int bitsStored = 16;          // High Bit is bitsStored - 1
    int pixelRepresentation = 0;  // 1: signed
    QString photometric = "MONOCHROME2";
    int samplesPerPixel = 1;  // 3 with "RGB"

    // Pixel value of (frame, row, column); used when `values` is empty.
    // The default gives 0 everywhere.
    std::function<quint16(int frame, int row, int column)> pixel;
    // Frame-major values (frame, row, column), rows * columns * frames of them.
    QVector<quint16> values;

    Syntax syntax = Syntax::ExplicitLittle;
    // RLE: frames split into fragments of at most this many kB by DCMTK's
    // encoder (0: one fragment per frame), and whether the offset table is
    // filled in.
    int rleFragmentKBytes = 0;
    bool rleOffsetTable = true;
    int jpegLsNear = 2;           // JpegLsNear: the largest error of a sample
    bool withPixelData = true;    // false: no (7FE0,0010) at all
    bool emptyPixelData = false;  // true: (7FE0,0010) present with no value

    // Top-level attributes set by their text value (VR from the dictionary),
    // e.g. {DCM_PixelSpacing, "0.1\\0.1"}, {DCM_KVP, "28"}.
    QList<QPair<DcmTagKey, QString>> attributes;
    QList<SequenceAttribute> sequenceAttributes;
    // Last word on the data set before it is written (may be empty).
    std::function<void(DcmDataset*)> customize;

    DicomRecipe& set(const DcmTagKey& tag, const QString& value)
    {
        attributes.append(qMakePair(tag, value));
        return *this;
    }
    DicomRecipe& setInSequence(const DcmTagKey& sequence, int item, const DcmTagKey& tag,
                               const QString& value)
    {
        sequenceAttributes.append({sequence, item, tag, value});
        return *this;
    }
    // Pixel Spacing "s\s".
    DicomRecipe& spacing(double mm);
};

// Builds the file in memory; null on failure (the message in *error).
DcmFileFormat* build(const DicomRecipe& recipe, QString* error = nullptr);
// Writes the file; false on failure (the message in *error).
bool write(const DicomRecipe& recipe, const QString& path, QString* error = nullptr);
// Loads a file as the application's loader holds it (loadStudyFile: every
// value in memory, encapsulated syntaxes decompressed to Explicit VR Little
// Endian). Null on failure. The caller deletes it.
DcmFileFormat* load(const QString& path);
// Writes a file and loads it back as `load` does; null on failure.
DcmFileFormat* writeAndLoad(const DicomRecipe& recipe, const QString& path);

// Registers DCMTK's RLE, JPEG and JPEG-LS codecs once per process.
void registerCodecs();

// Writes the file with a sequence nested `depth` levels deep at the start of
// its data set (undefined lengths; not for a deflated syntax); false on
// failure.
bool writeNested(const DicomRecipe& recipe, const QString& path, int depth,
                 QString* error = nullptr);

// Writes raw bytes to a file (for files that are not DICOM); false on failure.
bool writeBytes(const QString& path, const QByteArray& bytes);

}  // namespace fixture
