#include "DicomLoadThread.h"

#include <QFileInfo>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "DicomAccess.h"

void configureAllocator()
{
#if defined(__GLIBC__)
    // DCMTK allocates and frees one or more frame-sized buffers for every
    // frame it opens (10 MB for 2457 x 1996 x 16 bit, 17 MB for 3328 x 2560,
    // twice that for 32-bit intermediate values). By default glibc serves
    // such sizes with mmap after the first free, returns them to the kernel
    // on every free and trims the heap top once more than two frame buffers
    // lie free there, so every frame faults its pages in anew (about 120,000
    // page faults for 25 projections). The values follow from those sizes:
    // - M_MMAP_THRESHOLD 128 MiB (which also ends glibc's dynamic threshold):
    //   every frame buffer and intermediate image comes from the heap and is
    //   reused by the next frame; only values of whole multi-frame files
    //   (hundreds of MB) are mapped by themselves and go back to the kernel
    //   when the study is closed.
    // - M_TRIM_THRESHOLD 256 MiB: free memory at the heap top is kept up to a
    //   few frames' worth of buffers for every loader thread instead of being
    //   given back after each frame; a closed study of single-frame files is
    //   given back above that.
    // - M_TOP_PAD 64 MiB: the heap grows in steps of several frames, not one
    //   frame at a time.
    // The cost is the retained free memory: at most about the temporaries of
    // one frame per loader thread, next to a study that is held in memory.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TOP_PAD, 64 * 1024 * 1024);
#endif
}

struct DicomLoadThread::Examined {
    // Null: not a DICOM file, not loadable, or its first frame does not open
    // as a monochrome image. The verdicts that need the files before it
    // (the study's size) are left to checkFile.
    std::unique_ptr<DcmFileFormat> file;
    int height = 0;
    int width = 0;
    int frames = 0;
    double spacing = 0.0;
    int instance = 0;
    // Frames that the pixel data holds, frame 0 included; frame heldFrames
    // is the first one that does not decode when it is below frames.
    int heldFrames = 0;
};

namespace {

// Values longer than this are read after the first checks, when it is known
// that the file is worth holding.
const Uint32 kMaxReadLength = 4096;

bool isMonochrome(const DicomImage& image)
{
    const EP_Interpretation photometric = image.getPhotometricInterpretation();
    return photometric == EPI_Monochrome1 || photometric == EPI_Monochrome2;
}

// One frame alone, decoded with partial access. The data set's current
// syntax is given: after a decompression in memory the original syntax
// would describe pixel data that is no longer there.
std::unique_ptr<DicomImage> openFrame(DcmFileFormat* file, int frame)
{
    return std::make_unique<DicomImage>(file, file->getDataset()->getCurrentXfer(),
                                        CIF_UsePartialAccessToPixelData, frame, 1);
}

DcmPixelData* pixelDataOf(DcmDataset* dataset)
{
    DcmElement* element = nullptr;
    if (dataset->findAndGetElement(DCM_PixelData, element, OFFalse).bad() || !element ||
        element->ident() != EVR_PixelData)
        return nullptr;
    return static_cast<DcmPixelData*>(element);
}

// ---------------------------------------------------------------------------
// Encapsulated pixel data, checked before anything is decoded.

struct Fragment {
    const Uint8* data;
    Uint32 length;
};

// The compressed bytes of one frame: fragments [first, end).
struct FrameSpan {
    size_t first;
    size_t end;
};

// Random access to the bytes of a frame that may span fragments.
class FrameBytes {
public:
    FrameBytes(const std::vector<Fragment>& fragments, FrameSpan span)
    {
        quint64 total = 0;
        for (size_t k = span.first; k < span.end; ++k) {
            parts.push_back({fragments[k], total});
            total += fragments[k].length;
        }
        size_ = total;
    }
    quint64 size() const { return size_; }
    // The byte at offset; false past the end.
    bool at(quint64 offset, Uint8& byte) const
    {
        if (offset >= size_) return false;
        auto it = std::upper_bound(parts.begin(), parts.end(), offset,
                                   [](quint64 o, const Part& p) { return o < p.start; });
        --it;
        byte = it->fragment.data[offset - it->start];
        return true;
    }
    bool word(quint64 offset, unsigned& value) const
    {
        Uint8 hi, lo;
        if (!at(offset, hi) || !at(offset + 1, lo)) return false;
        value = (unsigned(hi) << 8) | lo;
        return true;
    }

private:
    struct Part {
        Fragment fragment;
        quint64 start;
    };
    std::vector<Part> parts;
    quint64 size_ = 0;
};

// DCMTK 3.6.7's JPEG decoder first walks each fragment from marker to
// marker for the SOF's bit depth, and never steps past a TEM marker (FF01):
// a file with one at a step of that walk would hold the loader for good.
// The walk below takes the decoder's steps and reports whether it meets one.
bool fragmentStallsJpegScan(const Uint8* data, Uint32 length)
{
    Uint32 offset = 0;
    while (offset + 4 < length) {
        const Uint16 marker = Uint16((data[offset] << 8) | data[offset + 1]);
        if (marker == 0xff01) return true;
        if (marker == 0xffff) {
            offset += 1;
        } else if (marker >= 0xffd0 && marker <= 0xffd9) {
            offset += 2;
        } else if (marker == 0xffc4 || marker == 0xffc8 || marker == 0xffcc ||
                   (marker >= 0xffda && marker <= 0xfffe)) {
            offset += Uint32((data[offset + 2] << 8) | data[offset + 3]) + 2;
        } else if (marker >= 0xffc0) {
            return false;  // a start of frame: the walk ends
        } else if (data[offset] == 0xff && data[offset + 1] >= 0x03) {
            offset += 2;
        } else {
            return false;  // not a marker: the decoder gives up here
        }
    }
    return false;
}

// The frame header (SOF) of a JPEG or JPEG-LS stream.
struct FrameHeader {
    unsigned marker = 0;  // 0xC0 to 0xCF, or 0xF7 (JPEG-LS SOF55)
    unsigned height = 0;
    unsigned width = 0;
    unsigned components = 0;
};

// Walks the marker segments from the SOI to the first SOF (ITU T.81 B.1.1,
// T.87 C.2). False when the stream does not begin that way.
bool readFrameHeader(const FrameBytes& bytes, FrameHeader& header)
{
    unsigned marker = 0;
    if (!bytes.word(0, marker) || marker != 0xffd8) return false;
    quint64 pos = 2;
    for (;;) {
        Uint8 b0, b1;
        if (!bytes.at(pos, b0) || b0 != 0xff) return false;
        // Fill bytes: any number of FF before a marker.
        do {
            if (!bytes.at(pos + 1, b1)) return false;
            if (b1 == 0xff) ++pos;
        } while (b1 == 0xff);
        if ((b1 >= 0xc0 && b1 <= 0xcf && b1 != 0xc4 && b1 != 0xc8 && b1 != 0xcc) || b1 == 0xf7) {
            unsigned length = 0, height = 0, width = 0;
            Uint8 components = 0;
            if (!bytes.word(pos + 2, length) || length < 8 || !bytes.word(pos + 5, height) ||
                !bytes.word(pos + 7, width) || !bytes.at(pos + 9, components))
                return false;
            header = {b1, height, width, components};
            return true;
        }
        if (b1 == 0x01 || (b1 >= 0xd0 && b1 <= 0xd7)) {
            pos += 2;  // stand-alone markers
            continue;
        }
        if (b1 == 0xd8 || b1 == 0xd9 || b1 == 0xda || b1 == 0x00) return false;  // no SOF before
        unsigned length = 0;
        if (!bytes.word(pos + 2, length) || length < 2) return false;
        pos += 2 + length;
    }
}

// Whether a frame of rows x columns x samples can be coded in `bytes` bytes
// of the codec, from the fewest bits the codec spends on a unit of the image:
// - JPEG lossless (SOF3): a Huffman code of at least 1 bit per sample;
// - JPEG DCT (SOF0 baseline, SOF1 extended, SOF2 progressive): at least
//   1 bit per 8 x 8 block and component (sequential: the DC difference and
//   the end of block, each a code of at least 1 bit; progressive: the first
//   DC scan codes every block, and has no end-of-band runs);
// - JPEG-LS (SOF55): at least 1 bit per line, and a run-mode bit stands for
//   at most 2^15 samples (J[RUNindex] is at most 15, T.87 A.7.1).
// The bound only refuses frames that no stream of that length can hold; a
// real study's frames need many times more bytes than it asks for.
bool codedSizeFits(const FrameHeader& header, quint64 bytes)
{
    const quint64 bits = bytes * 8;
    const quint64 rows = header.height;
    const quint64 columns = header.width;
    const quint64 samples = rows * columns * header.components;
    switch (header.marker) {
        case 0xc3:
            return samples <= bits;
        case 0xc0:
        case 0xc1:
        case 0xc2:
            return ((rows + 7) / 8) * ((columns + 7) / 8) * header.components <= bits;
        case 0xf7:
            return rows * header.components <= bits && samples <= bits * 32768;
        default:
            return false;  // arithmetic, hierarchical: no decoder reads them
    }
}

// Bytes that one RLE segment decodes to, counted as DCMTK's decoder counts
// them (DcmRLEDecoder: a control byte n < 128 copies n + 1 literal bytes,
// n >= 128 repeats the next byte 257 - n times; a literal run cut off by the
// end of the segment counts with the bytes it has, a repeat without its byte
// counts nothing). Stops counting once more than `enough` bytes are seen.
quint64 rleDecodedLength(const FrameBytes& bytes, quint64 begin, quint64 end, quint64 enough)
{
    quint64 produced = 0;
    quint64 pos = begin;
    while (pos < end && produced <= enough) {
        Uint8 control = 0;
        bytes.at(pos++, control);
        if (control & 0x80) {
            if (pos >= end) break;
            ++pos;
            produced += 257 - control;
        } else {
            const quint64 n = quint64(control) + 1;
            const quint64 available = std::min<quint64>(n, end - pos);
            produced += available;
            pos += available;
        }
    }
    return produced;
}

// An RLE frame (PS3.5 Annex G) that decodes to exactly rows x columns bytes
// per segment, bytesAllocated x samples segments, all inside the fragment.
// DCMTK's decoder fills a short segment with zeros and drops what a long one
// holds beyond the frame; both would be measured as if they were pixels.
// One pad byte past the frame is allowed (an odd frame in an even segment).
bool rleFrameFits(const FrameBytes& bytes, quint64 stripeBytes, unsigned segmentsExpected)
{
    if (bytes.size() < 64) return false;
    quint64 header[16];
    for (int k = 0; k < 16; ++k) {
        Uint8 b[4];
        for (int j = 0; j < 4; ++j) bytes.at(quint64(4 * k + j), b[j]);
        header[k] =
            quint64(b[0]) | (quint64(b[1]) << 8) | (quint64(b[2]) << 16) | (quint64(b[3]) << 24);
    }
    const quint64 segments = header[0];
    if (segments < 1 || segments > 15 || segments != segmentsExpected) return false;
    for (quint64 s = 1; s <= segments; ++s) {
        const quint64 begin = header[s];
        const quint64 end = s < segments ? header[s + 1] : bytes.size();
        if (begin < 64 || begin > end || end > bytes.size()) return false;
        const quint64 decoded = rleDecodedLength(bytes, begin, end, stripeBytes + 1);
        if (decoded < stripeBytes || decoded > stripeBytes + 1) return false;
    }
    return true;
}

// The compressed frames of an encapsulated data set against its header, so
// that nothing is decoded (and nothing of the header's size allocated) that
// the file cannot hold: at most one frame per fragment; no fragment longer
// than what remains of the file; for JPEG and JPEG-LS every frame's SOF of
// Rows x Columns x Samples per Pixel and a stream long enough for that size
// (codedSizeFits); for RLE every frame in its fragment with segments of
// Rows x Columns bytes. Syntaxes without a registered decoder are left to
// DCMTK, which refuses them.
bool encapsulatedFramesFit(DcmDataset* dataset, qint64 fileSize)
{
    const E_TransferSyntax xfer = dataset->getOriginalXfer();
    const DcmXfer xferInfo(xfer);
    const bool jpeg = xferInfo.getJPEGProcess8Bit() != 0;
    const bool jpegLs = xfer == EXS_JPEGLSLossless || xfer == EXS_JPEGLSLossy;
    const bool rle = xfer == EXS_RLELossless;
    DcmPixelData* pixelData = pixelDataOf(dataset);
    DcmPixelSequence* sequence = nullptr;
    if (!pixelData || pixelData->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() ||
        !sequence)
        return false;

    // Item 0 is the offset table.
    std::vector<Fragment> fragments;
    quint64 budget = fileSize > 0 ? quint64(fileSize) : 0;
    for (unsigned long k = 1; k < sequence->card(); ++k) {
        DcmPixelItem* item = nullptr;
        if (sequence->getItem(item, k).bad() || !item) return false;
        const Uint32 length = item->getLength();
        if (length > budget) return false;
        budget -= length;
        Uint8* data = nullptr;
        if (length > 0 && (item->getUint8Array(data).bad() || !data)) return false;
        fragments.push_back({data, length});
    }
    if (fragments.empty()) return false;

    Sint32 declared = 1;
    if (dataset->findAndGetSint32(DCM_NumberOfFrames, declared).bad() || declared < 1)
        declared = 1;  // as DCMTK's decoders read it
    const quint64 frames = quint64(declared);
    if (frames > fragments.size()) return false;

    Uint16 rows = 0, columns = 0, samples = 0, bitsAllocated = 0;
    dataset->findAndGetUint16(DCM_Rows, rows);
    dataset->findAndGetUint16(DCM_Columns, columns);
    dataset->findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    if (dataset->findAndGetUint16(DCM_SamplesPerPixel, samples).bad()) samples = 1;
    if (rows == 0 || columns == 0 || samples == 0) return false;

    if (jpeg) {
        for (const Fragment& f : fragments)
            if (f.data && fragmentStallsJpegScan(f.data, f.length)) return false;
    }
    if (jpeg || jpegLs) {
        // A frame begins with the fragment that begins with its SOI (FF D8,
        // which cannot occur inside entropy-coded data) and runs up to the
        // next such fragment, as the decoders take fragments until a frame
        // is complete.
        std::vector<size_t> starts;
        for (size_t k = 0; k < fragments.size(); ++k)
            if (fragments[k].length >= 2 && fragments[k].data[0] == 0xff &&
                fragments[k].data[1] == 0xd8)
                starts.push_back(k);
        if (starts.empty() || starts.front() != 0 || starts.size() < frames) return false;
        for (quint64 f = 0; f < frames; ++f) {
            const FrameSpan span{starts[f],
                                 f + 1 < starts.size() ? starts[f + 1] : fragments.size()};
            const FrameBytes bytes(fragments, span);
            FrameHeader header;
            if (!readFrameHeader(bytes, header)) return false;
            if (jpegLs != (header.marker == 0xf7)) return false;
            if (header.height != rows || header.width != columns || header.components != samples)
                return false;
            if (!codedSizeFits(header, bytes.size())) return false;
        }
        return true;
    }
    if (rle) {
        // PS3.5 A.4.2: each frame in one fragment of its own.
        if (bitsAllocated < 8 || bitsAllocated % 8 != 0) return false;
        const quint64 stripeBytes = quint64(rows) * columns;
        const unsigned segments = unsigned(bitsAllocated / 8) * samples;
        for (quint64 f = 0; f < frames; ++f) {
            const FrameBytes bytes(fragments, FrameSpan{size_t(f), size_t(f) + 1});
            if (!rleFrameFits(bytes, stripeBytes, segments)) return false;
        }
        return true;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Native pixel data.

// Frames of the image whose pixels the (native, in-memory) Pixel Data holds,
// as DCMTK's DicomImage reads frame i with partial access: it copies bytes
// [i x frame, (i + 1) x frame) of the value and fails when they are not all
// there (DcmElement::getPartialValue). Without partial access (Bits
// Allocated not a multiple of 8) it takes the whole value and fails for a
// frame that starts past its last sample. This stands for one DicomImage per
// frame, which costs a frame's conversion each (77 s for a million frames
// of 1 x 1) and finds nothing more: the header is the same for every frame.
int framesHeld(DcmDataset* dataset, int rows, int columns, int frames)
{
    DcmPixelData* pixelData = pixelDataOf(dataset);
    Uint16 bitsAllocated = 0;
    if (!pixelData || dataset->findAndGetUint16(DCM_BitsAllocated, bitsAllocated).bad() ||
        bitsAllocated == 0 || rows <= 0 || columns <= 0)
        return 0;
    const quint64 length = pixelData->getLengthField();
    const quint64 frameSamples = quint64(rows) * quint64(columns);  // one sample per pixel
    quint64 held;
    if (bitsAllocated % 8 == 0) {
        held = length / (frameSamples * (bitsAllocated / 8));
    } else {
        // DiInputPixelTemplate::convert: Count samples in the value.
        const quint64 count = 8 * (length / bitsAllocated) +
                              (8 * (length % bitsAllocated) + bitsAllocated - 1) / bitsAllocated;
        held = (count + frameSamples - 1) / frameSamples;
    }
    return int(std::min<quint64>(held, quint64(frames)));
}

// DCMTK reads a Number of Frames of 0, below 0 or past 2^31 - 1 (which wraps)
// as 1; such a header is broken, not a single frame.
bool frameCountReadable(DcmDataset* dataset)
{
    OFString text;
    if (dataset->findAndGetOFString(DCM_NumberOfFrames, text, 0, OFFalse).bad()) return true;
    const QByteArray digits = QByteArray(text.c_str()).trimmed();
    bool ok = false;
    const qlonglong frames = digits.toLongLong(&ok);
    return ok && frames >= 1 && frames <= INT_MAX;
}

}  // namespace

DicomLoadThread::DicomLoadThread(QStringList* files, bool sortByInstance)
    : QThread(nullptr), files(files), sortByInstance(sortByInstance)
{
    connect(this, &DicomLoadThread::finished, this, &DicomLoadThread::deleteLater);
}

DicomLoadThread::~DicomLoadThread() = default;

std::function<void()> DicomLoadThread::testStartHook;

void DicomLoadThread::run()
{
    if (testStartHook) testStartHook();
    // Read only, by index: the list belongs to the GUI thread. The workers
    // read it too, while the main window leaves it alone during a load.
    const QStringList& paths = *files;
    const int n = paths.size();
    emit resetProgressSignal(false, n);
    progressMaximum = n;

    // The files are examined on a pool of threads, at most `window` of them
    // ahead of the one judged next, so that a slow file does not let the
    // others pile up in memory; they are judged here in list order.
    struct Slot {
        bool ready = false;
        Examined result;
    };
    std::vector<Slot> pending(size_t(n > 0 ? n : 0));
    std::mutex mutex;
    std::condition_variable changed;
    int next = 0;       // next path to hand to a worker
    int committed = 0;  // paths judged so far
    const int threadCount = std::max(1, std::min(QThread::idealThreadCount(), n));
    const int window = 2 * threadCount;

    auto work = [&]() {
        for (;;) {
            int k;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return next >= n || next < committed + window; });
                if (next >= n) return;
                k = next++;
            }
            Examined result = examine(paths.at(k));
            {
                std::lock_guard<std::mutex> lock(mutex);
                pending[size_t(k)].result = std::move(result);
                pending[size_t(k)].ready = true;
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> workers;
    try {
        for (int t = 0; t < threadCount && n > 0; ++t) workers.emplace_back(work);
    } catch (const std::exception&) {
        // No (more) threads: whatever started works on; with none at all the
        // files are examined here, one by one.
    }

    for (int k = 0; k < n; ++k) {
        Examined result;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (workers.empty() && !pending[size_t(k)].ready) {
                ++next;
                lock.unlock();
                pending[size_t(k)].result = examine(paths.at(k));
                lock.lock();
                pending[size_t(k)].ready = true;
            }
            changed.wait(lock, [&] { return pending[size_t(k)].ready; });
            result = std::move(pending[size_t(k)].result);
            committed = k + 1;
        }
        changed.notify_all();
        checkFile(result);
    }
    for (std::thread& worker : workers) worker.join();

    if (loaded.isEmpty()) {
        emit loadFinishedSignal(nullptr, nullptr, nullptr, 0, 0, 0);
        return;
    }
    if (sortByInstance) sortByInstanceNumber();

    const int count = loaded.size();
    auto** dcms = new DcmFileFormat*[count];
    auto* framesPerFile = new int[count];
    auto* spacings = new double[count];
    for (int k = 0; k < count; ++k) {
        dcms[k] = loaded.at(k);
        framesPerFile[k] = frameCounts.at(k);
        spacings[k] = pixelSpacings.at(k);
    }
    emit loadFinishedSignal(dcms, framesPerFile, spacings, rows, columns, count);
}

DcmFileFormat* DicomLoadThread::loadDataset(const QString& path)
{
    // Checked again right before DCMTK opens it by name: a FIFO would block.
    const QFileInfo info(path);
    if (!isRegularFile(path)) return nullptr;
    const qint64 fileSize = info.size();

    std::unique_ptr<DcmFileFormat> file(new DcmFileFormat);
    const OFFilename name(path.toLocal8Bit().constData());
    if (file->loadFile(name, EXS_Unknown, EGL_noChange, kMaxReadLength, ERM_autoDetect).bad())
        return nullptr;
    DcmDataset* dataset = file->getDataset();
    if (!dataset->tagExistsWithValue(DCM_PixelData, OFFalse)) return nullptr;
    DcmPixelData* pixelData = pixelDataOf(dataset);
    if (!pixelData) return nullptr;

    const DcmXfer original(dataset->getOriginalXfer());
    if (original.isEncapsulated()) {
        // Decompressed in memory with the decoders that the main window
        // registered; the compressed fragments are dropped afterwards.
        if (!encapsulatedFramesFit(dataset, fileSize) ||
            dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad() ||
            !dataset->canWriteXfer(EXS_LittleEndianExplicit))
            return nullptr;
        pixelData->removeAllButCurrentRepresentations();
    } else if (qint64(pixelData->getLengthField()) > fileSize) {
        return nullptr;  // a value longer than the file: nothing to allocate for
    }
    // Every value, the native pixel data above all, is read now, once: the
    // viewer and the measurements never go back to the file, so a file that
    // is changed or removed later does not change the study.
    if (file->loadAllDataIntoMemory().bad()) return nullptr;
    return file.release();
}

DicomLoadThread::Examined DicomLoadThread::examine(const QString& path)
{
    Examined result;
    try {
        if (!isDicomFile(path)) return result;
        std::unique_ptr<DcmFileFormat> file(loadDataset(path));
        if (!file || !frameCountReadable(file->getDataset())) return result;
        {
            const std::unique_ptr<DicomImage> image = openFrame(file.get(), 0);
            if (image->getStatus() != EIS_Normal || !isMonochrome(*image)) return result;
            result.height = static_cast<int>(image->getHeight());
            result.width = static_cast<int>(image->getWidth());
            const unsigned long frames = image->getNumberOfFrames();
            result.frames =
                frames > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(frames);
        }
        result.spacing = readPixelSpacing(file.get());
        result.instance = tagInt(file.get(), DCM_InstanceNumber);
        result.heldFrames =
            framesHeld(file->getDataset(), result.height, result.width, result.frames);
        result.file = std::move(file);
    } catch (...) {
        // std::bad_alloc above all (a decoder's buffer for the header's
        // size), or any other exception of DCMTK or the C++ library: the file
        // is skipped like any other that cannot be read, and what it held
        // has been freed on the way out.
        result = Examined();
    }
    return result;
}

void DicomLoadThread::checkFile(Examined& examined)
{
    // A rejection before the first frame counts.
    auto reject = [this]() {
        emit resetProgressSignal(true, -1);
        --progressMaximum;
    };
    std::unique_ptr<DcmFileFormat> file = std::move(examined.file);
    if (!file) return reject();
    if (!loaded.isEmpty() && (examined.height != rows || examined.width != columns))
        return reject();
    // !(spacing > 0) also refuses NaN.
    if (examined.frames <= 0 || !(examined.spacing > 0.0)) return reject();
    // A frame count that would take the progress maximum past int: no study
    // of that many frames can be shown (the viewer numbers frames with int).
    if (progressMaximum + examined.frames - 1 > INT_MAX) return reject();

    emit setProgressSignal(1);
    if (examined.frames > 1 && !checkFrames(examined.frames, examined.heldFrames)) {
        emit setProgressSignal(-1);
        return reject();
    }
    if (loaded.isEmpty()) {
        rows = examined.height;
        columns = examined.width;
    }
    loaded.append(file.get());
    file.release();  // now owned through `loaded`
    frameCounts.append(examined.frames);
    pixelSpacings.append(examined.spacing);
    instanceNumbers.append(examined.instance);
}

bool DicomLoadThread::checkFrames(int frames, int heldFrames)
{
    emit resetProgressSignal(true, frames - 1);
    progressMaximum += frames - 1;
    if (heldFrames < frames) {
        // Frame i = heldFrames is the first that does not decode.
        const int i = std::max(1, heldFrames);
        emitSteps(i - 1);
        emit setProgressSignal(1 - i);
        emit resetProgressSignal(true, 1 - frames);
        progressMaximum += 1 - frames;
        return false;
    }
    emitSteps(frames - 1);
    return true;
}

void DicomLoadThread::emitSteps(int steps)
{
    // One signal per frame for the usual studies; a file of very many frames
    // moves the bar in at most about 100 steps, which the GUI thread can
    // take without falling behind.
    const int size = steps <= 100 ? 1 : (steps + 99) / 100;
    while (steps > 0) {
        const int step = std::min(size, steps);
        emit setProgressSignal(step);
        steps -= step;
    }
}

void DicomLoadThread::sortByInstanceNumber()
{
    const int n = loaded.size();
    for (int j = 0; j < n; ++j) {
        for (int i = n - 1; i > j; --i) {
            if (instanceNumbers.at(i) < instanceNumbers.at(i - 1)) {
                loaded.swapItemsAt(i, i - 1);
                frameCounts.swapItemsAt(i, i - 1);
                pixelSpacings.swapItemsAt(i, i - 1);
                instanceNumbers.swapItemsAt(i, i - 1);
            }
        }
    }
}
