/*
 * Makes DCMTK's own display mapping usable as a per-value lookup: create checks that the file
 * holds plain unsigned single-sample monochrome pixels with no lookup tables or padding, then
 * builds a synthetic image with the file's pixel attributes and rescale values whose pixels run
 * through every possible sample value once. setWindow renders that image with a window and turns
 * each output byte into an opaque grey, so grey()[v] is the display of sample v. frameMinMax finds
 * a frame's masked extremes and minMax has DCMTK rescale just those two through a copy of the same
 * attributes. create must succeed and setWindow must return true before grey() is read.
 */
#include "WindowTable.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <algorithm>

WindowTable::WindowTable() : dataset(new DcmDataset) {}

WindowTable::~WindowTable() = default;

std::unique_ptr<WindowTable> WindowTable::create(DcmDataset* data)
{
    Uint16 samples = 1, allocated = 0, stored = 0, highBit = 0, representation = 0;
    OFString photometric;
    if (data->findAndGetUint16(DCM_BitsAllocated, allocated).bad() ||
        data->findAndGetUint16(DCM_BitsStored, stored).bad() ||
        data->findAndGetUint16(DCM_HighBit, highBit).bad() ||
        data->findAndGetOFString(DCM_PhotometricInterpretation, photometric).bad())
        return nullptr;
    // These two results are ignored, so a missing value keeps its default of 1 sample or unsigned
    // representation.
    data->findAndGetUint16(DCM_SamplesPerPixel, samples);
    data->findAndGetUint16(DCM_PixelRepresentation, representation);
    // highBit must be stored - 1, so the stored bits are the low bits and masking alone gives a
    // sample's value; for example 16 allocated, 12 stored, high bit 11.
    if (samples != 1 || (allocated != 8 && allocated != 16) || stored < 1 || stored > allocated ||
        highBit != stored - 1 || representation != 0)
        return nullptr;
    if (photometric != "MONOCHROME1" && photometric != "MONOCHROME2") return nullptr;
    // Lookup tables, padding and presentation shapes are DCMTK's to apply.
    for (const DcmTagKey& tag :
         {DCM_ModalityLUTSequence, DCM_VOILUTSequence, DCM_PresentationLUTSequence,
          DCM_PresentationLUTShape, DCM_PixelPaddingValue, DCM_PixelPaddingRangeLimit})
        if (data->tagExists(tag)) return nullptr;

    std::unique_ptr<WindowTable> t(new WindowTable);
    t->bits_ = allocated;
    // Stored 12 gives (1 << 12) - 1 = 0x0fff; stored 16 gives 65535, which still fits in a Uint16.
    t->mask_ = Uint16((1u << stored) - 1);
    const int values = 1 << allocated;
    // The square holds exactly one pixel per possible value: 256 * 256 = 65536 = 2^16 and 16 * 16
    // = 256 = 2^8.
    t->side = allocated == 16 ? 256 : 16;
    DcmDataset& d = *t->dataset;
    d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    d.putAndInsertString(DCM_PhotometricInterpretation, photometric.c_str());
    d.putAndInsertUint16(DCM_Rows, Uint16(t->side));
    d.putAndInsertUint16(DCM_Columns, Uint16(t->side));
    d.putAndInsertUint16(DCM_BitsAllocated, allocated);
    d.putAndInsertUint16(DCM_BitsStored, stored);
    d.putAndInsertUint16(DCM_HighBit, highBit);
    d.putAndInsertUint16(DCM_PixelRepresentation, 0);
    // Copying the rescale values makes the window and the min/max act on modality values, not raw
    // samples.
    for (const DcmTagKey& tag : {DCM_RescaleSlope, DCM_RescaleIntercept}) {
        OFString value;
        if (data->findAndGetOFStringArray(tag, value).good())
            d.putAndInsertOFStringArray(tag, value);
    }
    if (allocated == 16) {
        // A ramp whose pixel index equals its sample value, so output byte v belongs to sample v;
        // values above the mask are included too.
        std::vector<Uint16> all(static_cast<size_t>(values));
        for (int v = 0; v < values; ++v) all[size_t(v)] = Uint16(v);
        d.putAndInsertUint16Array(DCM_PixelData, all.data(), unsigned(values));
    } else {
        std::vector<Uint8> all(static_cast<size_t>(values));
        for (int v = 0; v < values; ++v) all[size_t(v)] = Uint8(v);
        d.putAndInsertUint8Array(DCM_PixelData, all.data(), unsigned(values));
    }
    // The image reads the table's own dataset, which is declared first and so outlives it.
    t->image.reset(new DicomImage(&d, EXS_LittleEndianExplicit));
    // Returning null here drops the partly built table.
    if (t->image->getStatus() != EIS_Normal || !t->image->isMonochrome()) return nullptr;
    // One entry per possible value; they are filled only by setWindow.
    t->grey_.resize(size_t(values));
    return t;
}

bool WindowTable::setWindow(double centre, double width)
{
    if (haveWindow && centre == lastCentre && width == lastWidth) return true;
    // Cleared before the work, so a failed render leaves no cache and the same window is tried
    // again on the next call.
    haveWindow = false;
    std::vector<Uint8> bytes(grey_.size());
    image->setWindow(centre, width);
    // One 8-bit sample per pixel of frame 0; the buffer has exactly side * side bytes.
    if (!image->getOutputData(bytes.data(), bytes.size(), 8, 0, 0)) return false;
    for (size_t v = 0; v < grey_.size(); ++v)
        grey_[v] = 0xff000000u | (Uint32(bytes[v]) * 0x010101u);
    lastCentre = centre;
    lastWidth = width;
    haveWindow = true;
    return true;
}

bool WindowTable::frameMinMax(const void* samples, size_t count, double& min, double& max) const
{
    // With count 0 these start values are passed on unchanged, lo above hi.
    Uint16 lo = 0xffff;
    Uint16 hi = 0;
    if (bits_ == 16) {
        const Uint16* p = static_cast<const Uint16*>(samples);
        for (size_t i = 0; i < count; ++i) {
            // Only the stored bits count, as in the mask the table was built with.
            const Uint16 v = p[i] & mask_;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    } else {
        const Uint8* p = static_cast<const Uint8*>(samples);
        for (size_t i = 0; i < count; ++i) {
            const Uint16 v = p[i] & mask_;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    return minMax(lo, hi, min, max);
}

// The extremes of samples lo..hi (already masked): DCMTK's min/max of a
// frame that holds just those two.
bool WindowTable::minMax(Uint16 lo, Uint16 hi, double& min, double& max) const
{
    // A copy, so the table's dataset keeps its full ramp and the method stays const; the copy
    // brings the photometric, bit layout and rescale values along, and only the size and pixels
    // are replaced.
    DcmDataset d(*dataset);
    d.putAndInsertUint16(DCM_Rows, 1);
    d.putAndInsertUint16(DCM_Columns, 2);
    if (bits_ == 16) {
        const Uint16 two[2] = {lo, hi};
        d.putAndInsertUint16Array(DCM_PixelData, two, 2);
    } else {
        const Uint8 two[2] = {Uint8(lo), Uint8(hi)};
        d.putAndInsertUint8Array(DCM_PixelData, two, 2);
    }
    DicomImage pair(&d, EXS_LittleEndianExplicit);
    // Mode 0 asks DCMTK for the extremes of the pixel values this two-pixel frame holds, after its
    // rescale.
    return pair.getStatus() == EIS_Normal && pair.getMinMaxValues(min, max, 0);
}
