#include "PixelDataChecks.h"

#include <QByteArray>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <climits>

#include "Codec.h"
#include "Parallel.h"
#include "ParallelRead.h"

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

FrameBytes::FrameBytes(const std::vector<Fragment>& fragments, FrameSpan span)
{
    quint64 total = 0;
    for (size_t k = span.first; k < span.end; ++k) {
        parts.push_back({fragments[k], total});
        total += fragments[k].length;
    }
    size_ = total;
}

bool FrameBytes::at(quint64 offset, Uint8& byte) const
{
    size_t part = 0;
    return at(offset, byte, part);
}

bool FrameBytes::at(quint64 offset, Uint8& byte, size_t& part) const
{
    if (offset >= size_) return false;
    // Mostly the fragment read last or the next one: a volume's RLE frames
    // hold millions of runs.
    if (part >= parts.size() || offset < parts[part].start) part = 0;
    while (part + 1 < parts.size() && offset >= parts[part + 1].start) {
        if (offset - parts[part + 1].start >= parts[part + 1].fragment.length) {
            const auto it = std::upper_bound(parts.begin(), parts.end(), offset,
                                             [](quint64 o, const Part& p) { return o < p.start; });
            part = size_t(it - parts.begin()) - 1;
            break;
        }
        ++part;
    }
    byte = parts[part].fragment.data[offset - parts[part].start];
    return true;
}

bool FrameBytes::word(quint64 offset, unsigned& value) const
{
    Uint8 hi, lo;
    if (!at(offset, hi) || !at(offset + 1, lo)) return false;
    value = (unsigned(hi) << 8) | lo;
    return true;
}

namespace {

enum class JpegWalkEnd { Frame, Stall, None };

// DCMTK 3.6.7's JPEG decoder first walks each fragment from marker to
// marker for the SOF's bit depth, and never steps past a TEM marker (FF01):
// a file with one at a step of that walk would hold the loader for good.
// The walk below takes the decoder's steps; `at` is where it ends (the SOF
// for Frame).
JpegWalkEnd walkJpegMarkers(const Uint8* data, Uint32 length, Uint32& at)
{
    Uint32 offset = 0;
    while (offset + 4 < length) {
        at = offset;
        const Uint16 marker = Uint16((data[offset] << 8) | data[offset + 1]);
        if (marker == 0xff01) return JpegWalkEnd::Stall;
        if (marker == 0xffff) {
            offset += 1;
        } else if (marker >= 0xffd0 && marker <= 0xffd9) {
            offset += 2;
        } else if (marker == 0xffc4 || marker == 0xffc8 || marker == 0xffcc ||
                   (marker >= 0xffda && marker <= 0xfffe)) {
            offset += Uint32((data[offset + 2] << 8) | data[offset + 3]) + 2;
        } else if (marker >= 0xffc0) {
            return JpegWalkEnd::Frame;  // a start of frame: the walk ends
        } else if (data[offset] == 0xff && data[offset + 1] >= 0x03) {
            offset += 2;
        } else {
            return JpegWalkEnd::None;  // not a marker: the decoder gives up here
        }
    }
    return JpegWalkEnd::None;
}

}  // namespace

bool fragmentStallsJpegScan(const Uint8* data, Uint32 length)
{
    Uint32 at = 0;
    return walkJpegMarkers(data, length, at) == JpegWalkEnd::Stall;
}

unsigned jpegScanBitDepth(const Uint8* data, Uint32 length)
{
    Uint32 at = 0;
    // The walk ends on a SOF only with its precision byte in the fragment.
    return walkJpegMarkers(data, length, at) == JpegWalkEnd::Frame ? data[at + 4] : 0;
}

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

// A frame begins with the fragment that begins with its SOI (FF D8, which
// cannot occur inside entropy-coded data) and runs up to the next such
// fragment, as the decoders take fragments until a frame is complete.
bool jpegFrameSpans(const std::vector<Fragment>& fragments, quint64 frames,
                    std::vector<FrameSpan>& spans)
{
    std::vector<size_t> starts;
    for (size_t k = 0; k < fragments.size(); ++k)
        if (fragments[k].length >= 2 && fragments[k].data[0] == 0xff &&
            fragments[k].data[1] == 0xd8)
            starts.push_back(k);
    if (starts.empty() || starts.front() != 0 || starts.size() < frames) return false;
    spans.clear();
    for (quint64 f = 0; f < frames; ++f)
        spans.push_back({starts[f], f + 1 < starts.size() ? starts[f + 1] : fragments.size()});
    return true;
}

// DCMTK 3.6.7's JPEG-LS library walks the markers from the SOI to the first
// SOS (no fill bytes; SOF55, LSE, COM, APP0, APP7 and APP8 only; each
// segment's length read before its fields, and the fields read where they
// lie whatever that length): the last SOF55 gives the precision P, the last
// LSE of type 1 MAXVAL, T1 to T3 and RESET, the first SOS NEAR and the
// interleave mode ILV. Its assertions stay in the build, and it aborts the
// program (or reads past its buffers) where its decoding state passes what
// it assumes: a Golomb parameter k of 16 or more in a regular context (it
// has 16 code tables: the 17th lies past them), of 32 or more in a run
// context (ReadValue takes fewer than 32 bits), a context's error sum or
// bias of 2^24. How far that state goes depends on the scan data, so the
// rules below refuse the parameters under which scan data that was not
// made for it (a real scan read with forged parameters, a damaged one) can
// drive it there; scan data made for it can under any header.
// - NEAR above 127: a context's bias B + e (2 NEAR + 1), for a decoded error
//   e of up to 65535, may pass the bound of 2^24 it asserts, as when a
//   stream coded with a smaller NEAR is read with it. The lossless syntax
//   takes NEAR 0 only.
// - RESET above 255: the run-mode contexts count to RESET in a byte (a
//   multiple of 256 wraps the count to 0, and the Golomb parameter loop then
//   asserts), the regular ones in a short (from 32768 the count wraps to 0),
//   and their error sum may pass its asserted bound of 2^24 from 256 on.
// - MAXVAL above 2^P - 1: with a RESET other than 0 and 64 the library
//   reconstructs samples up to MAXVAL, beyond its gradient table of 2^P
//   entries each side (read out of bounds, and asserted).
// - with such a RESET, a MAXVAL other than 2^P - 1 (0 too, which the
//   library then takes as it is): RANGE, qbpp and LIMIT still follow from
//   2^P - 1, while the samples are cut to MAXVAL, so that no stream decodes
//   as coded; a small MAXVAL leaves the frame nearly flat, every sample
//   then ends a run, and the run contexts' parameter grows until it
//   asserts. (Without such a RESET the library takes 2^P - 1 and leaves
//   MAXVAL unread.)
// - such a RESET below 64, the standard's own: a context's count N never
//   passes RESET, and A and N halve together each time N reaches it, so
//   that k follows the last RESET / 2 or so errors decoded in it. The fewer
//   they are, the further damaged data moves it: with a RESET of 1 or 3 a
//   few errors near 65535 set a regular context's k to 16, and real scans
//   read with RESET 24 (12 bits, 2457 x 1996, NEAR 0) or 16 to 32 (8 bits,
//   NEAR 64 to 127) drove a run context's k to 32.
// - such a RESET with sample interleaving (ILV 2): the library then sets up
//   the decoder of one sample per pixel and copies each line out as
//   triplets, 2 x width bytes past its line buffer.
// - an SOS whose length runs past the frame: the library skips the scan
//   header by copying as many bytes as the length's low byte gives.
// P outside 6 to 16, which the library refuses itself, is refused here too
// (the MAXVAL bound needs P).
// The rest it checks itself: ILV above 2, or other than 0 for one component,
// the frame's size against the data set's, markers it does not know.
bool jpegLsHeadersFit(const FrameBytes& bytes, bool lossless)
{
    unsigned soi = 0;
    if (!bytes.word(0, soi) || soi != 0xffd8) return false;
    unsigned precision = 0, maxval = 0, reset = 0;
    for (quint64 pos = 2;;) {
        Uint8 ff = 0, marker = 0;
        unsigned length = 0;
        if (!bytes.at(pos, ff) || ff != 0xff || !bytes.at(pos + 1, marker) ||
            !bytes.word(pos + 2, length))
            return false;
        switch (marker) {
            case 0xf7: {  // SOF55
                Uint8 p = 0;
                if (!bytes.at(pos + 4, p)) return false;
                precision = p;
                break;
            }
            case 0xf8: {  // LSE
                // T1 to T3 lie between MAXVAL and RESET; whatever their
                // order, the library's gradient table stays in bounds.
                Uint8 type = 0;
                if (!bytes.at(pos + 4, type)) return false;
                if (type == 1 && (!bytes.word(pos + 5, maxval) || !bytes.word(pos + 13, reset)))
                    return false;
                break;
            }
            case 0xda: {  // SOS
                Uint8 components = 0, near = 0, ilv = 0;
                if (!bytes.at(pos + 4, components) ||
                    !bytes.at(pos + 5 + 2 * quint64(components), near) ||
                    !bytes.at(pos + 6 + 2 * quint64(components), ilv))
                    return false;
                if (precision < 6 || precision > 16) return false;
                const unsigned full = (1u << precision) - 1;
                const bool ownReset = reset != 0 && reset != 64;
                const bool ownResetFits =
                    !ownReset || (maxval == full && reset > 64 && reset <= 255 && ilv != 2);
                return (lossless ? near == 0 : near <= 127) && maxval <= full && ownResetFits &&
                       pos + 2 + (length & 0xff) <= bytes.size();
            }
            case 0xfe:  // COM
            case 0xe0:  // APP0
            case 0xe7:  // APP7
            case 0xe8:  // APP8
                break;
            default:
                return false;
        }
        // A length below 2 leads into its own bytes, where no FF is.
        pos += 2 + length;
    }
}

namespace {

// What an RLE segment from `begin` decodes to, counted as DCMTK's decoder
// counts it (DcmRLEDecoder: a control byte n < 128 copies n + 1 literal
// bytes, n >= 128 repeats the next byte 257 - n times) when it has been fed
// the bytes before an end offset: a literal run cut off there counts with the
// bytes it has, a repeat without its byte counts nothing. The ends given to
// one counter must not decrease; each call goes on from the last.
class RleCounter {
public:
    RleCounter(const FrameBytes& bytes, quint64 begin) : bytes(bytes), pos(begin) {}

    // Stops counting once more than `enough` bytes are seen.
    quint64 upTo(quint64 end, quint64 enough)
    {
        while (pos < end && produced <= enough) {
            Uint8 control = 0;
            bytes.at(pos, control, part);
            if (control & 0x80) {
                if (end - pos < 2) return produced;
                produced += 257 - control;
                pos += 2;
            } else {
                const quint64 n = quint64(control) + 1;
                if (end - pos - 1 < n) return produced + (end - pos - 1);
                produced += n;
                pos += 1 + n;
            }
        }
        return produced;
    }

private:
    const FrameBytes& bytes;
    quint64 pos;           // the next control byte
    quint64 produced = 0;  // by the runs before pos
    size_t part = 0;       // the fragment read last
};

}  // namespace

quint64 rleDecodedLength(const FrameBytes& bytes, quint64 begin, quint64 end, quint64 enough)
{
    return RleCounter(bytes, begin).upTo(end, enough);
}

// An RLE frame (PS3.5 Annex G) as DCMTK's decoder reads it: the 64-byte
// header in the frame's first fragment, bytesAllocated x samples segments at
// the header's offsets from the start of that fragment, the fragments read on
// as one stream. Each segment but the last ends where the next begins; the
// last runs on, fragment after fragment, until it has decoded a stripe, and
// the frame ends with that fragment (what follows in it is not read). Every
// segment must decode to exactly rows x columns bytes: the decoder fills a
// short one with what its buffer held before and drops what a long one holds
// beyond the stripe, and either would be measured as if it were pixels. One
// pad byte past the stripe is allowed (an odd stripe in an even segment).
bool rleFrameFits(const FrameBytes& stream, size_t first, quint64 stripeBytes,
                  unsigned segmentsExpected, size_t& end)
{
    const quint64 base = stream.fragmentStart(first);
    if (stream.fragmentStart(first + 1) - base < 64) return false;
    quint64 header[16];
    for (int k = 0; k < 16; ++k) {
        Uint8 b[4];
        for (int j = 0; j < 4; ++j) stream.at(base + quint64(4 * k + j), b[j]);
        header[k] =
            quint64(b[0]) | (quint64(b[1]) << 8) | (quint64(b[2]) << 16) | (quint64(b[3]) << 24);
    }
    const quint64 segments = header[0];
    if (segments < 1 || segments > 15 || segments != segmentsExpected) return false;
    const quint64 available = stream.size() - base;
    for (quint64 s = 1; s < segments; ++s) {
        const quint64 begin = header[s];
        const quint64 next = header[s + 1];
        if (begin < 64 || begin > next || next > available) return false;
        const quint64 decoded =
            rleDecodedLength(stream, base + begin, base + next, stripeBytes + 1);
        if (decoded < stripeBytes || decoded > stripeBytes + 1) return false;
    }
    const quint64 last = header[segments];
    if (last < 64 || last > available) return false;
    RleCounter counter(stream, base + last);
    for (size_t k = first; k < stream.fragmentCount(); ++k) {
        const quint64 fragmentEnd = stream.fragmentStart(k + 1);
        if (fragmentEnd < base + last) continue;
        const quint64 decoded = counter.upTo(fragmentEnd, stripeBytes + 1);
        if (decoded >= stripeBytes) {
            end = k + 1;
            return decoded <= stripeBytes + 1;
        }
    }
    return false;
}

// DICOM puts each RLE frame in a fragment of its own (PS3.5 A.4.2), but some
// writers split frames over several. DCMTK's decoder reads no offset table:
// a frame begins with the fragment after the last one that the frame before
// took, and a frame for which no fragment is left does not fit. Fragments
// after the last frame are not read.
bool rleFramesFit(const std::vector<Fragment>& fragments, quint64 frames, quint64 stripeBytes,
                  unsigned segmentsExpected)
{
    const FrameBytes stream(fragments, FrameSpan{0, fragments.size()});
    if (frames == fragments.size() && frames > 1) {
        // Each frame in a fragment of its own, as the standard has them: a
        // frame that took more would leave the last one none, so each must
        // end with its fragment, and the frames are checked side by side (a
        // volume's RLE frames hold hundreds of millions of runs).
        return parallelAll(size_t(frames), [&](size_t f) {
            size_t end = 0;
            return rleFrameFits(stream, f, stripeBytes, segmentsExpected, end) && end == f + 1;
        });
    }
    size_t next = 0;
    for (quint64 f = 0; f < frames; ++f) {
        size_t end = 0;
        if (!rleFrameFits(stream, next, stripeBytes, segmentsExpected, end)) return false;
        next = end;
    }
    return true;
}

namespace {

// DCMTK's JPEG-LS decoder ends a frame (not the last, of frames over more
// fragments than one each) where the offset table, when it has an entry per
// frame, says the next begins. The checks above take a frame up to the next
// fragment that begins with an SOI: an entry that points at another
// fragment start would hand the library a frame shorter than the span
// checked, and is refused.
bool offsetTableEndsFramesAtImages(DcmPixelSequence* sequence,
                                   const std::vector<Fragment>& fragments, quint64 frames)
{
    if (frames <= 1 || fragments.size() == frames) return true;
    DcmPixelItem* table = nullptr;
    Uint8* entries = nullptr;
    if (sequence->getItem(table, 0).bad() || !table || table->getLength() != frames * 4 ||
        table->getUint8Array(entries).bad() || !entries)
        return true;  // no table: DCMTK's decoder looks for the SOIs itself
    for (quint64 f = 1; f < frames; ++f) {
        const Uint32 offset = Uint32(entries[4 * f]) | Uint32(entries[4 * f + 1]) << 8 |
                              Uint32(entries[4 * f + 2]) << 16 | Uint32(entries[4 * f + 3]) << 24;
        // Where each fragment begins past the table, items' tags and lengths
        // counted.
        quint64 start = 0;
        for (const Fragment& fragment : fragments) {
            if (start == offset) {
                if (fragment.length < 2 || fragment.data[0] != 0xff || fragment.data[1] != 0xd8)
                    return false;
                break;
            }
            start += quint64(fragment.length) + 8;
        }
    }
    return true;
}

}  // namespace

// The compressed frames of an encapsulated data set against its header, so
// that nothing is decoded (and nothing of the header's size allocated) that
// the file cannot hold: no fragment longer than what remains of the file;
// every frame beginning with a fragment of its own; for JPEG and JPEG-LS
// every frame's SOF of Rows x Columns x Samples per Pixel and a stream long
// enough for that size (codedSizeFits); for RLE every frame with segments of
// Rows x Columns bytes. Syntaxes without a registered decoder are left to
// DCMTK, which refuses them.
bool encapsulatedFramesFit(DcmDataset* dataset, qint64 fileSize)
{
    const E_TransferSyntax xfer = dataset->getOriginalXfer();
    const Codec codec = codecOf(xfer);
    const bool jpeg = codec == Codec::Jpeg;
    const bool jpegLs = codec == Codec::JpegLs;
    const bool rle = codec == Codec::Rle;
    DcmPixelData* pixelData = pixelDataOf(dataset);
    DcmPixelSequence* sequence = nullptr;
    if (!pixelData || pixelData->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() ||
        !sequence)
        return false;
    std::vector<Fragment> fragments;
    if (!readFragments(sequence, fileSize, fragments) || fragments.empty()) return false;

    Sint32 declared = 1;
    if (dataset->findAndGetSint32(DCM_NumberOfFrames, declared).bad() || declared < 1)
        declared = 1;  // as DCMTK's decoders read it
    const quint64 frames = quint64(declared);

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
        std::vector<FrameSpan> spans;
        if (!jpegFrameSpans(fragments, frames, spans)) return false;
        for (const FrameSpan& span : spans) {
            const FrameBytes bytes(fragments, span);
            FrameHeader header;
            if (!readFrameHeader(bytes, header)) return false;
            if (jpegLs != (header.marker == 0xf7)) return false;
            if (header.height != rows || header.width != columns || header.components != samples)
                return false;
            if (!codedSizeFits(header, bytes.size())) return false;
        }
        if (jpegLs) {
            if (!offsetTableEndsFramesAtImages(sequence, fragments, frames)) return false;
            // DCMTK's decoder may take a frame from any fragment that begins
            // with an SOI (an offset table can pass over some): each is checked.
            quint64 starts = 0;
            for (const Fragment& f : fragments)
                if (f.length >= 2 && f.data[0] == 0xff && f.data[1] == 0xd8) ++starts;
            std::vector<FrameSpan> every;
            if (!jpegFrameSpans(fragments, starts, every)) return false;
            for (const FrameSpan& span : every)
                if (!jpegLsHeadersFit(FrameBytes(fragments, span), xfer == EXS_JPEGLSLossless))
                    return false;
        }
        return true;
    }
    if (rle) {
        if (bitsAllocated < 8 || bitsAllocated % 8 != 0) return false;
        const unsigned segments = unsigned(bitsAllocated / 8) * samples;
        return rleFramesFit(fragments, frames, quint64(rows) * columns, segments);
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
