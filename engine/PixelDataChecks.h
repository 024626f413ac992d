#pragma once

#include <QtGlobal>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/oftypes.h>

#include <vector>

#include "ParallelRead.h"

class DcmDataset;
class DcmPixelData;

// DICOM-level checks of a file's pixel data against its header, made before
// anything is decoded or allocated for the header's size: a forged header
// must not make a decoder allocate gigabytes, loop for ever, or hand out
// zero-filled or cut-off frames as pixels.

// The Pixel Data element of the data set (top level), or null.
DcmPixelData* pixelDataOf(DcmDataset* dataset);

// Fragments [first, end) of a list.
struct FrameSpan {
    size_t first;
    size_t end;
};

// Random access to the bytes of fragments [first, end) as one stream.
class FrameBytes {
public:
    // The fragments' bytes must outlive this object.
    FrameBytes(const std::vector<Fragment>& fragments, FrameSpan span);
    quint64 size() const { return size_; }
    // Fragments in the span.
    size_t fragmentCount() const { return parts.size(); }
    // Offset at which fragment k of the span begins; size() for k = fragmentCount().
    quint64 fragmentStart(size_t k) const { return k < parts.size() ? parts[k].start : size_; }
    // The byte at offset; false past the end.
    bool at(quint64 offset, Uint8& byte) const;
    // The same, for a reader that walks forward: `part` is the fragment it
    // read last (0 to begin with), and is updated to the one it reads now.
    bool at(quint64 offset, Uint8& byte, size_t& part) const;
    // The big-endian word at offset; false past the end.
    bool word(quint64 offset, unsigned& value) const;

private:
    struct Part {
        Fragment fragment;
        quint64 start;
    };
    std::vector<Part> parts;
    quint64 size_ = 0;
};

// Whether DCMTK's JPEG decoder, walking the fragment from marker to marker
// for the SOF's bit depth, meets a TEM marker (FF01), over which it would
// never step.
bool fragmentStallsJpegScan(const Uint8* data, Uint32 length);
// The bit depth that the same walk finds (8, 12 or 16 for the decoders
// there are), by which the decoder chooses its decompressor; 0 where it
// finds no SOF.
unsigned jpegScanBitDepth(const Uint8* data, Uint32 length);

// The frame header (SOF) of a JPEG or JPEG-LS stream.
struct FrameHeader {
    unsigned marker = 0;  // 0xC0 to 0xCF, or 0xF7 (JPEG-LS SOF55)
    unsigned height = 0;
    unsigned width = 0;
    unsigned components = 0;
};

// The first SOF after the SOI; false when the stream does not begin that way.
bool readFrameHeader(const FrameBytes& bytes, FrameHeader& header);

// Whether a frame of the header's size can be coded in `bytes` bytes of its
// codec at all (the fewest bits the codec spends per unit of the image).
bool codedSizeFits(const FrameHeader& header, quint64 bytes);

// The fragments of each of the first `frames` JPEG or JPEG-LS frames, as the
// decoders take them: a frame from a fragment that begins with an SOI up to
// the next such fragment. False when the first fragment begins no frame or
// fewer than `frames` fragments begin one.
bool jpegFrameSpans(const std::vector<Fragment>& fragments, quint64 frames,
                    std::vector<FrameSpan>& spans);

// Whether the JPEG-LS frame's SOF55, LSE and SOS headers, read as DCMTK's
// JPEG-LS library reads them, hold nothing under which it would abort on a
// scan that was not made to end it, or read past the frame (see the
// definition); `lossless` for the lossless syntax.
bool jpegLsHeadersFit(const FrameBytes& bytes, bool lossless);

// Bytes that the RLE segment [begin, end) decodes to, counted as DCMTK's
// decoder counts them; stops once more than `enough` are seen.
quint64 rleDecodedLength(const FrameBytes& bytes, quint64 begin, quint64 end, quint64 enough);

// Whether the RLE frame that begins with fragment `first` of `stream` holds
// exactly segmentsExpected segments that each decode to stripeBytes bytes
// (one pad byte allowed), taking fragments as DCMTK's decoder takes them;
// `end` is then one past its last fragment. False when there is no fragment
// `first`.
bool rleFrameFits(const FrameBytes& stream, size_t first, quint64 stripeBytes,
                  unsigned segmentsExpected, size_t& end);

// Whether the fragments hold `frames` RLE frames one after the other, as
// DCMTK's decoder reads them (see the definition).
bool rleFramesFit(const std::vector<Fragment>& fragments, quint64 frames, quint64 stripeBytes,
                  unsigned segmentsExpected);

// The compressed frames of an encapsulated data set against its header and
// the file's size in bytes (see the definition for the rules). True for
// syntaxes without a registered decoder, which DCMTK refuses by itself.
bool encapsulatedFramesFit(DcmDataset* dataset, qint64 fileSize);

// Frames (at most `frames`) whose pixels the native, in-memory Pixel Data
// holds, as DCMTK's image of each frame reads them.
int framesHeld(DcmDataset* dataset, int rows, int columns, int frames);

// False when Number of Frames is present but not a number from 1 to INT_MAX
// (which DCMTK would read as 1 frame).
bool frameCountReadable(DcmDataset* dataset);
