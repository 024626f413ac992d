#include "FrameDecoder.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "PixelDataChecks.h"

namespace {

// The bit depth that DCMTK's JPEG decoder reads from a stream before it
// chooses its decompressor (8, 12 or 16 bits), walking the markers as it
// does; 0 where it finds none. Its walk stalls at a TEM marker, which
// encapsulatedFramesFit has refused before.
unsigned jpegScanBitDepth(const Uint8* data, Uint32 length)
{
    Uint32 offset = 0;
    while (offset + 4 < length) {
        const unsigned marker = (unsigned(data[offset]) << 8) | data[offset + 1];
        const unsigned segment = (unsigned(data[offset + 2]) << 8) | data[offset + 3];
        if ((marker >= 0xffc0 && marker <= 0xffcf) && marker != 0xffc4 && marker != 0xffc8 &&
            marker != 0xffcc)
            return data[offset + 4];  // a start of frame
        if (marker == 0xffc4 || marker == 0xffc8 || marker == 0xffcc ||
            (marker >= 0xffda && marker <= 0xfffe))
            offset += segment + 2;
        else if ((marker >= 0xffd0 && marker <= 0xffd9))
            offset += 2;
        else if (marker == 0xffff)
            offset += 1;
        else if (marker == 0xff01)
            return 0;  // the decoder would stall here
        else if (data[offset] == 0xff && data[offset + 1] > 2 && data[offset + 1] <= 0xbf)
            offset += 2;
        else
            return 0;
    }
    return 0;
}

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
    const DcmXfer xferInfo(xfer);
    const bool jpeg = xferInfo.getJPEGProcess8Bit() != 0;
    const bool jpegLs = xfer == EXS_JPEGLSLossless || xfer == EXS_JPEGLSLossy;
    if (!jpeg && !jpegLs && xfer != EXS_RLELossless) return nullptr;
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
    const bool jpeg = DcmXfer(xfer).getJPEGProcess8Bit() != 0;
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
    if (jpeg) {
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

// Every top-level element of the data set but Pixel Data.
std::unique_ptr<DcmDataset> headerOf(DcmDataset* dataset)
{
    std::unique_ptr<DcmDataset> header(new DcmDataset);
    for (unsigned long k = 0; k < dataset->card(); ++k) {
        DcmElement* element = dataset->getElement(k);
        if (!element || element->getTag() == DCM_PixelData) continue;
        if (header->insert(static_cast<DcmElement*>(element->clone())).bad()) return nullptr;
    }
    return header;
}

// One frame decoded as DCMTK decodes the whole file: its header (a copy
// that the decoder may change) with the frame's fragment alone. The native
// bytes, or null.
class FrameAlone {
public:
    FrameAlone(const DcmDataset& header, E_TransferSyntax xfer, const Fragment& fragment)
        : dataset(header)
    {
        std::unique_ptr<DcmPixelSequence> sequence(new DcmPixelSequence(DCM_PixelSequenceTag));
        sequence->insert(new DcmPixelItem(DCM_PixelItemTag));  // an empty offset table
        std::unique_ptr<DcmPixelItem> item(new DcmPixelItem(DCM_PixelItemTag));
        if (item->putUint8Array(fragment.data, fragment.length).bad() ||
            sequence->insert(item.get()).bad())
            return;
        item.release();
        std::unique_ptr<DcmPixelData> pixelData(new DcmPixelData(DCM_PixelData));
        pixelData->putOriginalRepresentation(xfer, nullptr, sequence.release());
        DcmPixelData* held = pixelData.get();
        if (dataset.insert(pixelData.get(), OFTrue).bad()) return;
        pixelData.release();
        Uint8* bytes = nullptr;
        if (dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad() ||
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
// the decoder wrote or added (from its copy of the header, `after`), each
// one it removed; Number of Frames as the decoder writes it for the whole
// file.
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
    for (unsigned long k = 0; k < was.card(); ++k) {
        DcmElement* element = was.getElement(k);
        DcmElement* now = nullptr;
        if (element && after.findAndGetElement(element->getTag(), now, OFFalse).bad() &&
            target->findAndDeleteElement(element->getTag()).bad())
            return false;
    }
    // Each decoder writes the frames it decoded whenever the attribute was
    // there or there is more than one.
    char count[24];
    std::snprintf(count, sizeof count, "%d", frames);
    return target->putAndInsertString(DCM_NumberOfFrames, count).good();
}

// The frames of a data set decoded into a buffer side by side: frame 0
// from the frame decoded first, every other frame by DCMTK's decoder over a
// header of its thread's own, straight into its place.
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
    const DcmDataset& header;
    // Frame 0, decoded as DCMTK decodes the whole file (its header tells what
    // the decoder changes there); the other frames straight into place.
    std::unique_ptr<FrameAlone> first;
    Uint32 frameSize;
    const std::function<void()>& frameDone;
    const std::atomic<bool>* cancel;
    std::atomic<bool> failed{false};
    std::vector<std::unique_ptr<DcmDataset>> headers;

    // A header for each thread, made before DCMTK reads (nothing may unwind
    // through its read): DCMTK's item lists keep a cursor that every lookup
    // moves, so no two threads may share a data set, not even to copy it.
    // Each holds one frame: the decoders find a frame's fragment from the
    // frame count when there is no offset table. False when one cannot be
    // set up.
    bool prepareHeaders()
    {
        const int threads =
            std::max(1, std::min(int(std::thread::hardware_concurrency()), layout.frames));
        for (int t = 0; t < threads; ++t) {
            headers.emplace_back(new DcmDataset(header));
            if (headers.back()->putAndInsertString(DCM_NumberOfFrames, "1").bad()) return false;
        }
        return true;
    }

    void decodeInto(Uint8* target) noexcept
    {
        std::atomic<int> next{0};
        auto work = [&](int t) {
            try {
                for (int k; (k = next.fetch_add(1)) < layout.frames;) {
                    if (failed || (cancel && *cancel)) {
                        failed = true;
                        return;
                    }
                    const DcmDataset& own = *headers[size_t(t)];
                    if (k == 0) {
                        first.reset(new FrameAlone(own, layout.xfer, layout.fragments[0]));
                        if (!first->native || first->length != frameSize) {
                            failed = true;
                            return;
                        }
                        std::memcpy(target, first->native, frameSize);
                    } else if (!decodeFrame(own, k, target + size_t(k) * frameSize)) {
                        failed = true;
                        return;
                    }
                    if (frameDone) frameDone();
                }
            } catch (...) {
                failed = true;  // std::bad_alloc above all: the file cannot be held
            }
        };
        std::vector<std::thread> pool;
        try {
            for (int t = 1; t < int(headers.size()); ++t) pool.emplace_back(work, t);
        } catch (const std::exception&) {
            // Fewer threads: those that started and this one share the frames.
        }
        work(0);
        for (std::thread& thread : pool) thread.join();
    }

    // Frame k alone into its place, through a copy of the thread's header.
    bool decodeFrame(const DcmDataset& threadHeader, int k, Uint8* place)
    {
        DcmDataset dataset(threadHeader);
        std::unique_ptr<DcmPixelSequence> sequence(new DcmPixelSequence(DCM_PixelSequenceTag));
        sequence->insert(new DcmPixelItem(DCM_PixelItemTag));  // an empty offset table
        std::unique_ptr<DcmPixelItem> item(new DcmPixelItem(DCM_PixelItemTag));
        const Fragment& fragment = layout.fragments[size_t(k)];
        if (item->putUint8Array(fragment.data, fragment.length).bad() ||
            sequence->insert(item.get()).bad())
            return false;
        item.release();
        std::unique_ptr<DcmPixelData> pixelData(new DcmPixelData(DCM_PixelData));
        pixelData->putOriginalRepresentation(layout.xfer, nullptr, sequence.release());
        DcmPixelData* held = pixelData.get();
        if (dataset.insert(pixelData.get(), OFTrue).bad()) return false;
        pixelData.release();
        Uint32 startFragment = 0;
        OFString colourModel;
        return held->getUncompressedFrame(&dataset, 0, startFragment, place, frameSize, colourModel)
            .good();
    }
};

// The decoded frames as a stream that DCMTK loads a value from: its one
// read decodes every frame into DCMTK's buffer.
// What the element's stream reaches the decoding through: the source while
// decompressPixelData runs, null afterwards, when a stream the element makes
// again (DCMTK may drop a loaded value and read it anew) finds nothing.
struct SourceLink {
    FrameSource* source = nullptr;
};

class FrameProducer : public DcmProducer {
public:
    explicit FrameProducer(std::shared_ptr<SourceLink> link) : link(std::move(link)) {}
    OFBool good() const override { return link->source && !link->source->failed; }
    OFCondition status() const override { return good() ? EC_Normal : EC_InvalidStream; }
    OFBool eos() override { return done || !good(); }
    offile_off_t avail() override { return eos() ? 0 : total(); }
    offile_off_t read(void* buf, offile_off_t buflen) override
    {
        if (eos() || buflen < total()) return 0;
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

bool decompressPixelData(DcmDataset* dataset, const std::function<void()>& frameDone,
                         const std::atomic<bool>* cancel)
{
    DcmPixelData* pixelData = pixelDataOf(dataset);
    if (!pixelData) return false;
    Layout layout;
    if (!sideBySideLayout(dataset, layout)) {
        if (dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()) return false;
        pixelData->removeAllButCurrentRepresentations();
        return true;
    }

    const std::unique_ptr<DcmDataset> header = headerOf(dataset);
    if (!header) return false;
    const Uint32 frameSize = layout.frameSize;

    // DCMTK allocates the native value (without the zero-fill that
    // createUint16Array would do) and reads it from a stream that decodes
    // the frames into it side by side, so that its pages are touched by
    // every core. The representation is chosen first: the native one now
    // exists, and loading reads the native value, not the fragments.
    FrameSource source(layout, *header, frameDone, cancel);
    if (!source.prepareHeaders()) return false;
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
    if (dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad() ||
        pixelData->loadAllDataIntoMemory().bad() || source.failed)
        return false;
    if (!applyHeaderChanges(dataset, *header, source.first->dataset, layout.frames) ||
        dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
        return false;
    pixelData->removeAllButCurrentRepresentations();
    return true;
}
