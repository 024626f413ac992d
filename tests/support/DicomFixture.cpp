/*
 * Builds DICOM files in memory from a DicomRecipe with DCMTK and writes them to disk. build
 * inserts a fixed set of header attributes, then the recipe's own attributes and sequence items,
 * then pixel data generated from the recipe. It then compresses that data to the recipe's syntax
 * and finally hands the data set to the recipe's customize hook. write saves the result, load and
 * writeAndLoad read files back through the program's study loader, and writeNested rewrites a
 * saved file so that nested sequences sit in front of its data set. build and load both call
 * registerCodecs first, and a mutex makes the registration happen once per process.
 */
#include "DicomFixture.h"

#include <QByteArray>
#include <QFile>
#include <QMutex>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrlecce.h>
#include <dcmtk/dcmdata/dcrlecp.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcrlerp.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <memory>
#include <vector>

#include "StudyFile.h"

namespace fixture {

namespace {

// The error pointer may be null; callers still get false on failure, but no text is stored.
void setError(QString* error, const QString& text)
{
    if (error) *error = text;
}

// On failure this stores "what: condition text" in the error and returns false.
bool check(const OFCondition& cond, const char* what, QString* error)
{
    if (cond.good()) return true;
    setError(error, QString("%1: %2").arg(what, cond.text()));
    return false;
}

// Explicit values take precedence over the pixel function and are laid out frame, then row, then
// column. For a 6-by-8 image, frame 1, row 2, column 3 reads index (1*6+2)*8+3 = 67. An index past
// the end of the list, or a recipe with neither values nor a function, gives 0.
quint16 valueAt(const DicomRecipe& recipe, int frame, int row, int column)
{
    if (!recipe.values.isEmpty()) {
        const qint64 index = (qint64(frame) * recipe.rows + row) * qint64(recipe.columns) + column;
        return index < recipe.values.size() ? recipe.values[int(index)] : 0;
    }
    return recipe.pixel ? recipe.pixel(frame, row, column) : 0;
}

// Jpeg2000Fake maps to the real JPEG 2000 lossless syntax even though putPixelData fills it with
// fragments that no decoder reads. The trailing return covers a value outside the enumerators.
E_TransferSyntax xferOf(Syntax syntax)
{
    switch (syntax) {
        case Syntax::ExplicitLittle:
            return EXS_LittleEndianExplicit;
        case Syntax::ImplicitLittle:
            return EXS_LittleEndianImplicit;
        case Syntax::DeflatedLittle:
            return EXS_DeflatedLittleEndianExplicit;
        case Syntax::Rle:
            return EXS_RLELossless;
        case Syntax::JpegLsLossless:
            return EXS_JPEGLSLossless;
        case Syntax::JpegLsNear:
            return EXS_JPEGLSLossy;
        case Syntax::JpegLossless:
            return EXS_JPEGProcess14SV1;
        case Syntax::JpegBaseline:
            return EXS_JPEGProcess1;
        case Syntax::Jpeg2000Fake:
            return EXS_JPEG2000LosslessOnly;
    }
    return EXS_LittleEndianExplicit;
}

// Writes native pixel data in frame, row, column, sample order, giving every sample of a pixel the
// same value; compress changes its representation afterwards. Without pixel data this returns true
// and inserts nothing. An empty element gets VR OW and no value.
bool putPixelData(const DicomRecipe& recipe, DcmDataset* ds, QString* error)
{
    if (!recipe.withPixelData) return true;
    if (recipe.emptyPixelData) {
        DcmPixelData* empty = new DcmPixelData(DCM_PixelData);
        empty->setVR(EVR_OW);
        return check(ds->insert(empty, true), "empty pixel data", error);
    }

    // The value count covers all frames and samples; for example, 6 x 8 pixels x 3 frames x 1
    // sample gives 144 values.
    const size_t samples = size_t(recipe.samplesPerPixel);
    const size_t count =
        size_t(recipe.rows) * size_t(recipe.columns) * size_t(recipe.frames) * samples;

    if (recipe.syntax == Syntax::Jpeg2000Fake) {
        // An encapsulated fragment that no registered decoder reads.
        std::unique_ptr<DcmPixelData> pixelData(new DcmPixelData(DCM_PixelData));
        DcmPixelSequence* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
        sequence->insert(new DcmPixelItem(DCM_PixelItemTag));  // empty offset table
        // After the empty offset table comes one 16-byte item per frame, each with the same
        // content.
        for (int f = 0; f < recipe.frames; ++f) {
            Uint8 junk[16] = {0xFF, 0x4F, 0xFF, 0x51, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
            DcmPixelItem* item = new DcmPixelItem(DCM_PixelItemTag);
            item->putUint8Array(junk, sizeof junk);
            sequence->insert(item);
        }
        pixelData->putOriginalRepresentation(EXS_JPEG2000LosslessOnly, nullptr, sequence);
        return check(ds->insert(pixelData.release(), true), "pixel sequence", error);
    }

    // With 8 allocated bits, each value keeps only its low byte through the Uint8 cast. Every
    // other bitsAllocated is written as 16-bit words.
    if (recipe.bitsAllocated == 8) {
        std::vector<Uint8> bytes(count);
        size_t k = 0;
        for (int f = 0; f < recipe.frames; ++f)
            for (int r = 0; r < recipe.rows; ++r)
                for (int c = 0; c < recipe.columns; ++c)
                    for (size_t s = 0; s < samples; ++s)
                        bytes[k++] = Uint8(valueAt(recipe, f, r, c));
        return check(ds->putAndInsertUint8Array(DCM_PixelData, bytes.data(), (unsigned long)count),
                     "pixel data", error);
    }

    std::vector<Uint16> words(count);
    size_t k = 0;
    for (int f = 0; f < recipe.frames; ++f)
        for (int r = 0; r < recipe.rows; ++r)
            for (int c = 0; c < recipe.columns; ++c)
                for (size_t s = 0; s < samples; ++s) words[k++] = valueAt(recipe, f, r, c);
    return check(ds->putAndInsertUint16Array(DCM_PixelData, words.data(), (unsigned long)count),
                 "pixel data", error);
}

// RLE with the encoder's own fragment size and offset table options, which
// the registered encoder takes only once for the process.
bool encodeRle(const DicomRecipe& recipe, DcmDataset* ds, QString* error)
{
    DcmElement* element = nullptr;
    Uint16* words = nullptr;
    // The encoder reads the pixel data as the 16-bit words that putPixelData stored; a failed
    // lookup returns false with the error set.
    if (!check(ds->findAndGetElement(DCM_PixelData, element), "pixel data", error) ||
        !check(static_cast<DcmPixelData*>(element)->getUint16Array(words), "pixel data", error))
        return false;
    auto* pixelData = static_cast<DcmPixelData*>(element);
    const DcmRLECodecParameter codecParams(OFFalse, Uint32(recipe.rleFragmentKBytes),
                                           recipe.rleOffsetTable);
    const DcmRLERepresentationParameter params;
    DcmStack stack;  // the codec finds the data set under the pixel data
    stack.push(ds);
    stack.push(pixelData);
    DcmPixelSequence* sequence = nullptr;
    OFBool removeOld = OFFalse;
    if (!check(DcmRLECodecEncoder().encode(words, pixelData->getLength(), &params, sequence,
                                           &codecParams, stack, removeOld),
               "RLE encoding", error))
        return false;
    // The encoded sequence becomes the RLE representation of the element, so saving in RLE writes
    // these fragments.
    pixelData->putOriginalRepresentation(EXS_RLELossless, &params, sequence);
    return true;
}

// Converts native pixel data to the recipe's compressed syntax through DCMTK's representation
// choice. Recipes without pixel data or with empty pixel data return true untouched, as do the
// uncompressed syntaxes and Jpeg2000Fake through the default case. canWriteXfer then confirms that
// the data set can actually be written in the chosen syntax.
bool compress(const DicomRecipe& recipe, DcmDataset* ds, QString* error)
{
    if (!recipe.withPixelData || recipe.emptyPixelData) return true;
    const E_TransferSyntax xfer = xferOf(recipe.syntax);
    switch (recipe.syntax) {
        case Syntax::Rle: {
            // The registered RLE encoder is used only for a fragment size of 0 with an offset
            // table. Any other combination goes through encodeRle, because the registered
            // encoder's options are fixed once per process.
            if (recipe.rleFragmentKBytes > 0 || !recipe.rleOffsetTable) {
                if (!encodeRle(recipe, ds, error)) return false;
                break;
            }
            DcmRLERepresentationParameter params;
            if (!check(ds->chooseRepresentation(xfer, &params), "RLE encoding", error))
                return false;
            break;
        }
        case Syntax::JpegLsLossless: {
            // Lossless JPEG-LS uses a NEAR deviation of 0 with the lossless flag set.
            DJLSRepresentationParameter params(0, OFTrue);
            if (!check(ds->chooseRepresentation(xfer, &params), "JPEG-LS encoding", error))
                return false;
            break;
        }
        case Syntax::JpegLsNear: {
            // Near-lossless JPEG-LS takes its allowed deviation from the recipe.
            DJLSRepresentationParameter params(Uint16(recipe.jpegLsNear), OFFalse);
            if (!check(ds->chooseRepresentation(xfer, &params), "JPEG-LS encoding", error))
                return false;
            break;
        }
        case Syntax::JpegLossless: {
            // Prediction 1 with a point transform of 0 matches process 14, selection value 1.
            DJ_RPLossless params(1, 0);
            if (!check(ds->chooseRepresentation(xfer, &params), "JPEG encoding", error))
                return false;
            break;
        }
        case Syntax::JpegBaseline: {
            // Baseline JPEG at quality 90 is lossy, so the decoded pixels may differ from the
            // recipe.
            DJ_RPLossy params(90);
            if (!check(ds->chooseRepresentation(xfer, &params), "JPEG baseline encoding", error))
                return false;
            break;
        }
        default:
            return true;
    }
    if (!ds->canWriteXfer(xfer)) {
        setError(error, "encoder could not represent the pixel data");
        return false;
    }
    return true;
}

}  // namespace

// Writes the same spacing for rows and columns as a backslash-separated pair with up to 10
// significant digits; 0.1 gives "0.1\0.1". It returns the recipe so calls can chain.
DicomRecipe& DicomRecipe::spacing(double mm)
{
    const QString s = QString::number(mm, 'g', 10);
    return set(DCM_PixelSpacing, s + "\\" + s);
}

// The mutex lets tests on several threads call this. done is set only after every registration has
// run.
void registerCodecs()
{
    static QMutex mutex;
    static bool done = false;
    QMutexLocker lock(&mutex);
    if (done) return;
    DcmRLEEncoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
    DJEncoderRegistration::registerCodecs();
    DJDecoderRegistration::registerCodecs();
    // Raw encoding: the cooked path goes through the image pipeline, which
    // the lossless fixtures do not need.
    DJLSEncoderRegistration::registerCodecs(0, 0, 0, 0, OFFalse);
    DJLSDecoderRegistration::registerCodecs();
    done = true;
}

// Returns a new file that the caller owns, or null with the error set when a step fails. Because
// ok is chained with &&, the first failure skips every later step. Each call generates a fresh SOP
// instance UID, and HighBit is bitsStored minus 1, so 12 stored bits give 11.
DcmFileFormat* build(const DicomRecipe& recipe, QString* error)
{
    registerCodecs();
    std::unique_ptr<DcmFileFormat> file(new DcmFileFormat);
    DcmDataset* ds = file->getDataset();

    char uid[100];
    bool ok =
        check(ds->putAndInsertString(DCM_SOPClassUID, UID_DigitalXRayImageStorageForPresentation),
              "SOP class", error) &&
        check(ds->putAndInsertString(DCM_SOPInstanceUID,
                                     dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT)),
              "SOP instance", error) &&
        check(ds->putAndInsertString(DCM_Modality, "MG"), "modality", error) &&
        check(ds->putAndInsertUint16(DCM_Rows, Uint16(recipe.rows)), "rows", error) &&
        check(ds->putAndInsertUint16(DCM_Columns, Uint16(recipe.columns)), "columns", error) &&
        check(ds->putAndInsertUint16(DCM_SamplesPerPixel, Uint16(recipe.samplesPerPixel)),
              "samples", error) &&
        check(ds->putAndInsertString(DCM_PhotometricInterpretation,
                                     recipe.photometric.toLatin1().constData()),
              "photometric", error) &&
        check(ds->putAndInsertUint16(DCM_BitsAllocated, Uint16(recipe.bitsAllocated)), "bits",
              error) &&
        check(ds->putAndInsertUint16(DCM_BitsStored, Uint16(recipe.bitsStored)), "bits", error) &&
        check(ds->putAndInsertUint16(DCM_HighBit, Uint16(recipe.bitsStored - 1)), "high bit",
              error) &&
        check(ds->putAndInsertUint16(DCM_PixelRepresentation, Uint16(recipe.pixelRepresentation)),
              "representation", error);
    // Interleaved planar configuration is written only for multi-sample images, matching the
    // sample-innermost order of putPixelData.
    if (ok && recipe.samplesPerPixel > 1)
        ok = check(ds->putAndInsertUint16(DCM_PlanarConfiguration, 0), "planar", error);
    // Single-frame files carry no NumberOfFrames at all.
    if (ok && recipe.frames > 1)
        ok = check(ds->putAndInsertString(DCM_NumberOfFrames,
                                          QByteArray::number(recipe.frames).constData()),
                   "frames", error);
    // Recipe attributes are inserted after the fixed ones, and putAndInsertString replaces an
    // existing element by default, so a recipe attribute for a fixed tag overrides it.
    for (const auto& a : recipe.attributes) {
        if (!ok) break;
        ok = check(ds->putAndInsertString(DcmTag(a.first), a.second.toLatin1().constData()),
                   "attribute", error);
    }
    for (const auto& s : recipe.sequenceAttributes) {
        if (!ok) break;
        DcmItem* item = nullptr;
        // The sequence and the item at the given index are created as needed; the imager seed, for
        // example, fills items 0 and 1.
        ok = check(ds->findOrCreateSequenceItem(DcmTag(s.sequence), item, s.item), "sequence",
                   error) &&
             item &&
             check(item->putAndInsertString(DcmTag(s.tag), s.value.toLatin1().constData()),
                   "sequence attribute", error);
    }
    ok = ok && putPixelData(recipe, ds, error) && compress(recipe, ds, error);
    // customize runs last, on the finished and possibly compressed data set, so it can change
    // anything build wrote.
    if (ok && recipe.customize) recipe.customize(ds);
    return ok ? file.release() : nullptr;
}

bool write(const DicomRecipe& recipe, const QString& path, QString* error)
{
    std::unique_ptr<DcmFileFormat> file(build(recipe, error));
    if (!file) return false;
    // Without pixel data to encode, every syntax except implicit, including the compressed and
    // deflated ones, falls back to explicit little endian.
    const E_TransferSyntax xfer =
        (recipe.withPixelData && !recipe.emptyPixelData) || recipe.syntax == Syntax::ImplicitLittle
            ? xferOf(recipe.syntax)
            : EXS_LittleEndianExplicit;
    return check(file->saveFile(path.toLocal8Bit().constData(), xfer), "save", error);
}

// Registering first lets compressed fixtures decode; the result is whatever loadStudyFile returns.
DcmFileFormat* load(const QString& path)
{
    registerCodecs();
    return loadStudyFile(path);
}

DcmFileFormat* writeAndLoad(const DicomRecipe& recipe, const QString& path)
{
    // Returns null when writing fails, and the error text is dropped.
    return write(recipe, path) ? load(path) : nullptr;
}

// Saves the recipe, then splices `depth` nested sequences in front of the data set's first
// element. Deflated files are refused, because their data set bytes are compressed.
bool writeNested(const DicomRecipe& recipe, const QString& path, int depth, QString* error)
{
    if (recipe.syntax == Syntax::DeflatedLittle) {
        setError(error, "a deflated data set cannot be spliced");
        return false;
    }
    if (!write(recipe, path, error)) return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    QByteArray bytes = f.readAll();
    f.close();
    // The data set begins after the meta group, whose length (0002,0000)
    // is its first element.
    if (bytes.size() < 144 || bytes.mid(128, 4) != "DICM") return false;
    const auto byteAt = [&](int k) { return quint32(quint8(bytes[k])); };
    const quint32 metaLength =
        byteAt(140) | byteAt(141) << 8 | byteAt(142) << 16 | byteAt(143) << 24;
    // Only implicit files omit the VR; in explicit files, SQ is followed by two reserved zero
    // bytes before the 4-byte length.
    const bool explicitVr = recipe.syntax != Syntax::ImplicitLittle;
    QByteArray nest;
    // word and dword append their values little-endian.
    const auto word = [&](quint16 v) { nest.append(char(v & 0xff)).append(char(v >> 8)); };
    const auto dword = [&](quint32 v) {
        word(quint16(v & 0xffff));
        word(quint16(v >> 16));
    };
    // (0008,0006) of undefined length holding one item of undefined length,
    // `depth` times, then the delimiters.
    for (int k = 0; k < depth; ++k) {
        word(0x0008);
        word(0x0006);
        if (explicitVr) {
            nest.append("SQ");
            word(0);
        }
        dword(0xffffffffu);
        word(0xfffe);
        word(0xe000);
        dword(0xffffffffu);
    }
    // Each level closes with an item delimiter (FFFE,E00D) and a sequence delimiter (FFFE,E0DD),
    // both of zero length. Depth 2 in explicit VR therefore adds 2 x 20 opening bytes plus 2 x 16
    // closing bytes, 72 in all.
    for (int k = 0; k < depth; ++k) {
        word(0xfffe);
        word(0xe00d);
        dword(0);
        word(0xfffe);
        word(0xe0dd);
        dword(0);
    }
    // The meta elements begin at byte 144, so 144 plus metaLength is the data set's first byte.
    // (0008,0006) sorts before the SOP class UID (0008,0016) that build always writes.
    bytes.insert(int(144 + metaLength), nest);
    return writeBytes(path, bytes);
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // Returns true only when every byte was written and the flush succeeded.
    return f.write(bytes) == bytes.size() && f.flush();
}

}  // namespace fixture
