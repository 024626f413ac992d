#include "FrameDecoder.h"

// How a volume's frames are decoded on every core:
// - the layout check (sideBySideLayout): a codec that decodes a frame alone,
//   one fragment per frame, frames that fill their place exactly;
// - the header copy (frameHeaderOf) and, once decoded, the decoder's changes to
//   it (applyHeaderChanges), learnt from frame 0 decoded as DCMTK decodes a
//   whole file (FrameAlone);
// - the per-frame decode (FrameSource::decodeFrame): DCMTK's decoder over a
//   copy of the header with that frame's fragment alone, into its place;
// - the stream that hands DCMTK the frames (FrameProducer): DCMTK allocates
//   the native value and fills it from the stream's one read, in which every
//   frame is decoded side by side.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "Codec.h"
#include "Parallel.h"
#include "PixelDataChecks.h"

namespace {

struct Layout {
    E_TransferSyntax xfer = EXS_Unknown;
    int frames = 0;
    Uint32 frameSize = 0;             // bytes of one decoded frame
    std::vector<Fragment> fragments;  // one per frame, in frame order
};

// The pixel sequence of a data set whose header lets its frames be decoded
// side by side: a codec that decodes a frame alone, one sample per pixel,
// and as many fragments as frames; null otherwise.
DcmPixelSequence* framesOfOneFragmentEach(DcmDataset* dataset, int& frameCount)
{
    const E_TransferSyntax xfer = dataset->getOriginalXfer();
    if (codecOf(xfer) == Codec::None) return nullptr;
    if (dataset->getCurrentXfer() != xfer) return nullptr;  // decoded already

    Sint32 frames = 0;
    Uint16 samples = 0;
    if (dataset->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 2 ||
        dataset->findAndGetUint16(DCM_SamplesPerPixel, samples).bad() || samples != 1)
        return nullptr;
    DcmPixelData* pixelData = pixelDataOf(dataset);
    DcmPixelSequence* sequence = nullptr;
    if (!pixelData || pixelData->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() ||
        !sequence || sequence->card() != static_cast<unsigned long>(frames) + 1)
        return nullptr;
    frameCount = frames;
    return sequence;
}

// The frames of the data set, one fragment each, when they can be decoded
// side by side; false otherwise.
bool sideBySideLayout(DcmDataset* dataset, Layout& layout)
{
    int frames = 0;
    DcmPixelSequence* sequence = framesOfOneFragmentEach(dataset, frames);
    if (!sequence) return false;
    const E_TransferSyntax xfer = dataset->getOriginalXfer();
    DcmPixelData* pixelData = pixelDataOf(dataset);
    layout.fragments.clear();
    for (unsigned long k = 1; k < sequence->card(); ++k) {
        DcmPixelItem* item = nullptr;
        Uint8* data = nullptr;
        if (sequence->getItem(item, k).bad() || !item || item->getLength() == 0 ||
            item->getUint8Array(data).bad() || !data)
            return false;
        layout.fragments.push_back({data, item->getLength()});
    }
    // A frame decoded alone must fill its place exactly: the decoders pad an
    // odd frame, and JPEG's frame size follows the stream's bit depth, which
    // may not be the header's.
    Uint32 frameSize = 0;
    Uint16 rows = 0, columns = 0;
    if (pixelData->getUncompressedFrameSize(dataset, frameSize).bad() || (frameSize & 1) ||
        dataset->findAndGetUint16(DCM_Rows, rows).bad() ||
        dataset->findAndGetUint16(DCM_Columns, columns).bad())
        return false;
    if (codecOf(xfer) == Codec::Jpeg) {
        const unsigned depth =
            jpegScanBitDepth(layout.fragments[0].data, layout.fragments[0].length);
        if (depth == 0 || frameSize != Uint32(rows) * columns * (depth > 8 ? 2u : 1u)) return false;
        for (const Fragment& f : layout.fragments)
            if (jpegScanBitDepth(f.data, f.length) != depth) return false;
    }
    if (Uint64(frameSize) * Uint64(frames) > 0xfffffffeull) return false;
    layout.frameSize = frameSize;
    layout.xfer = xfer;
    layout.frames = frames;
    return true;
}

// Every top-level element of the data set but Pixel Data, for one frame:
// the decoders find a frame's fragment from the frame count when there is
// no offset table.
std::unique_ptr<DcmDataset> frameHeaderOf(DcmDataset* dataset)
{
    std::unique_ptr<DcmDataset> header(new DcmDataset);
    for (unsigned long k = 0; k < dataset->card(); ++k) {
        DcmElement* element = dataset->getElement(k);
        if (!element || element->getTag() == DCM_PixelData) continue;
        if (header->insert(static_cast<DcmElement*>(element->clone())).bad()) return nullptr;
    }
    if (header->putAndInsertString(DCM_NumberOfFrames, "1").bad()) return nullptr;
    return header;
}

// Pixel Data of one compressed frame (an empty offset table, then the
// fragment, whose bytes are copied) into the data set; the element, or null.
DcmPixelData* insertFrameAlone(DcmDataset& dataset, E_TransferSyntax xfer, const Fragment& fragment)
{
    std::unique_ptr<DcmPixelSequence> sequence(new DcmPixelSequence(DCM_PixelSequenceTag));
    if (sequence->insert(new DcmPixelItem(DCM_PixelItemTag)).bad()) return nullptr;
    std::unique_ptr<DcmPixelItem> item(new DcmPixelItem(DCM_PixelItemTag));
    if (item->putUint8Array(fragment.data, fragment.length).bad() ||
        sequence->insert(item.get()).bad())
        return nullptr;
    item.release();
    std::unique_ptr<DcmPixelData> pixelData(new DcmPixelData(DCM_PixelData));
    pixelData->putOriginalRepresentation(xfer, nullptr, sequence.release());
    if (dataset.insert(pixelData.get(), OFTrue).bad()) return nullptr;
    return pixelData.release();
}

// One frame decoded as DCMTK decodes the whole file: its header (a copy
// that the decoder may change) with the frame's fragment alone. The native
// bytes, or null.
class FrameAlone {
public:
    FrameAlone(const DcmDataset& header, E_TransferSyntax xfer, const Fragment& fragment)
        : dataset(header)
    {
        DcmPixelData* held = insertFrameAlone(dataset, xfer, fragment);
        Uint8* bytes = nullptr;
        if (!held || dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad() ||
            held->getUint8Array(bytes).bad() || !bytes)
            return;
        native = bytes;
        length = held->getLength();
    }

    DcmDataset dataset;  // the header as the decoder left it
    const Uint8* native = nullptr;
    Uint32 length = 0;
};

// What decoding changed in the header, applied to target: each element
// the decoder wrote or added (from its copy of the header, `after`);
// Number of Frames as the decoder writes it for the whole file. (DCMTK's
// decoders remove no element.)
bool applyHeaderChanges(DcmDataset* target, const DcmDataset& before, DcmDataset& after, int frames)
{
    DcmDataset& was = const_cast<DcmDataset&>(before);
    for (unsigned long k = 0; k < after.card(); ++k) {
        DcmElement* element = after.getElement(k);
        if (!element || element->getTag() == DCM_PixelData ||
            element->getTag() == DCM_NumberOfFrames)
            continue;
        DcmElement* old = nullptr;
        if (was.findAndGetElement(element->getTag(), old, OFFalse).good() && old &&
            old->compare(*element) == 0)
            continue;
        if (target->insert(static_cast<DcmElement*>(element->clone()), OFTrue).bad()) return false;
    }
    // Each decoder writes the frames it decoded whenever the attribute was
    // there or there is more than one.
    char count[24];
    std::snprintf(count, sizeof count, "%d", frames);
    return target->putAndInsertString(DCM_NumberOfFrames, count).good();
}

// The frames of a data set decoded into a buffer side by side: frame 0
// from the frame decoded as the whole file would be, every other frame by
// DCMTK's decoder over a copy of the one-frame header, straight into its
// place.
struct FrameSource {
    FrameSource(const Layout& layout, const DcmDataset& header,
                const std::function<void()>& frameDone, const std::atomic<bool>* cancel)
        : layout(layout),
          header(header),
          frameSize(layout.frameSize),
          frameDone(frameDone),
          cancel(cancel)
    {
    }

    const Layout& layout;
    // Copied under headerMutex only: DCMTK's item lists keep a cursor that
    // every lookup moves, so no two threads may read one data set at once,
    // not even to copy it.
    const DcmDataset& header;
    std::mutex headerMutex;
    // Frame 0, decoded as DCMTK decodes the whole file (its header tells what
    // the decoder changes there).
    std::unique_ptr<FrameAlone> first;
    Uint32 frameSize;
    const std::function<void()>& frameDone;
    const std::atomic<bool>* cancel;
    std::atomic<bool> failed{false};
    std::atomic<bool> outOfMemory{false};

    // Called from DCMTK's read of the value: nothing may unwind through it,
    // so whatever a frame throws (std::bad_alloc above all: the file cannot
    // be held) makes the decoding fail.
    void decodeInto(Uint8* target) noexcept
    {
        try {
            if (!parallelAll(size_t(layout.frames), [&](size_t k) {
                    if (cancel && *cancel) return false;
                    if (!decodeFrame(int(k), target + k * frameSize)) return false;
                    if (frameDone) frameDone();
                    return true;
                }))
                failed = true;
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
            failed = true;
        } catch (...) {
            failed = true;
        }
    }

    std::unique_ptr<DcmDataset> ownHeader()
    {
        const std::lock_guard<std::mutex> lock(headerMutex);
        return std::unique_ptr<DcmDataset>(new DcmDataset(header));
    }

    // Frame k alone into its place.
    bool decodeFrame(int k, Uint8* place)
    {
        const Fragment& fragment = layout.fragments[size_t(k)];
        if (k == 0) {
            std::unique_ptr<DcmDataset> own = ownHeader();
            first.reset(new FrameAlone(*own, layout.xfer, fragment));
            if (!first->native || first->length != frameSize) return false;
            std::memcpy(place, first->native, frameSize);
            return true;
        }
        std::unique_ptr<DcmDataset> dataset = ownHeader();
        DcmPixelData* held = insertFrameAlone(*dataset, layout.xfer, fragment);
        Uint32 startFragment = 0;
        OFString colourModel;
        if (!held) return false;
        const OFCondition decoded = held->getUncompressedFrame(dataset.get(), 0, startFragment,
                                                               place, frameSize, colourModel);
        if (decoded == EC_MemoryExhausted) outOfMemory = true;
        return decoded.good();
    }
};

// What the element's stream reaches the decoding through: the source while
// decompressPixelData runs, null afterwards, when a stream the element makes
// again (DCMTK may drop a loaded value and read it anew) finds nothing.
struct SourceLink {
    FrameSource* source = nullptr;
};

// The decoded frames as a stream that DCMTK loads a value from: its one
// read decodes every frame into DCMTK's buffer.
class FrameProducer : public DcmProducer {
public:
    explicit FrameProducer(std::shared_ptr<SourceLink> link) : link(std::move(link)) {}
    OFBool good() const override { return link->source && !link->source->failed; }
    OFCondition status() const override { return good() ? EC_Normal : EC_InvalidStream; }
    // A decoding that failed or was cancelled is no end of the stream: DCMTK
    // would report the file as cut short.
    OFBool eos() override { return done && good(); }
    offile_off_t avail() override { return eos() || !good() ? 0 : total(); }
    offile_off_t read(void* buf, offile_off_t buflen) override
    {
        if (done || !good() || buflen < total()) return 0;
        link->source->decodeInto(static_cast<Uint8*>(buf));
        done = true;
        return link->source->failed ? 0 : total();
    }
    offile_off_t skip(offile_off_t) override { return 0; }
    void putback(offile_off_t) override {}

private:
    offile_off_t total() const
    {
        return offile_off_t(link->source->frameSize) * link->source->layout.frames;
    }
    std::shared_ptr<SourceLink> link;
    bool done = false;
};

class FrameStream : public DcmInputStream {
public:
    explicit FrameStream(std::shared_ptr<SourceLink> link)
        : DcmInputStream(&producer), producer(std::move(link))
    {
    }
    DcmInputStreamFactory* newFactory() const override { return nullptr; }

private:
    FrameProducer producer;
};

class FrameStreamFactory : public DcmInputStreamFactory {
public:
    explicit FrameStreamFactory(std::shared_ptr<SourceLink> link) : link(std::move(link)) {}
    DcmInputStream* create() const override { return new FrameStream(link); }
    DcmInputStreamFactory* clone() const override { return new FrameStreamFactory(link); }
    DcmInputStreamFactoryType ident() const override { return DFT_DcmInputTempFileStreamFactory; }

private:
    std::shared_ptr<SourceLink> link;
};

}  // namespace

bool mayDecodeFramesSideBySide(DcmDataset* dataset)
{
    int frames = 0;
    return dataset && framesOfOneFragmentEach(dataset, frames);
}

bool decompressPixelData(DcmDataset* dataset, qint64 fileSize,
                         const std::function<void()>& frameDone, const std::atomic<bool>* cancel,
                         bool* outOfMemory)
{
    // False, and whether for want of memory.
    const auto fails = [outOfMemory](bool memory) {
        if (outOfMemory) *outOfMemory = memory;
        return false;
    };
    DcmPixelData* pixelData = pixelDataOf(dataset);
    // DCMTK's per-frame decoders trust the fragments (an RLE segment offset
    // past its fragment is read): nothing is decoded before they are checked.
    if (!pixelData || !encapsulatedFramesFit(dataset, fileSize)) return false;
    Layout layout;
    if (!sideBySideLayout(dataset, layout)) {
        const OFCondition decoded =
            dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
        if (decoded.bad()) return fails(decoded == EC_MemoryExhausted);
        pixelData->removeAllButCurrentRepresentations();
        return true;
    }

    const std::unique_ptr<DcmDataset> header = frameHeaderOf(dataset);
    if (!header) return false;
    const Uint32 frameSize = layout.frameSize;

    // DCMTK allocates the native value (without the zero-fill that
    // createUint16Array would do) and reads it from a stream that decodes
    // the frames into it side by side, so that its pages are touched by
    // every core. The representation is chosen first: the native one now
    // exists, and loading reads the native value, not the fragments.
    FrameSource source(layout, *header, frameDone, cancel);
    const std::shared_ptr<SourceLink> link = std::make_shared<SourceLink>();
    link->source = &source;
    struct Unlink {
        SourceLink& link;
        ~Unlink() { link.source = nullptr; }
    } unlink{*link};
    const Uint32 total = frameSize * Uint32(layout.frames);
    if (pixelData->createValueFromTempFile(new FrameStreamFactory(link), total, gLocalByteOrder)
            .bad())
        return false;
    pixelData->setVR(EVR_OW);
    OFCondition status = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    if (status.good()) status = pixelData->loadAllDataIntoMemory();
    if (status.bad() || source.failed || !source.first)
        return fails(status == EC_MemoryExhausted || source.outOfMemory);
    // The decoder changed frame 0's header as it changes the whole file's;
    // `header` differs from the file's in Number of Frames only, which
    // applyHeaderChanges writes.
    if (!applyHeaderChanges(dataset, *header, source.first->dataset, layout.frames) ||
        dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
        return false;
    pixelData->removeAllButCurrentRepresentations();
    return true;
}
