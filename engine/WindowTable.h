#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/oftypes.h>

#include <cstddef>
#include <memory>
#include <vector>

class DcmDataset;
class DicomImage;

// The 8-bit grey value DCMTK gives every possible sample of a file, for
// one display window: DCMTK itself renders an image that holds each sample
// value once, carrying the file's own pixel attributes, so the table is its
// output by construction.
class WindowTable {
public:
    // Null when the file's pixels are not plain unsigned monochrome samples
    // that DCMTK maps value by value with a linear window only.
    static std::unique_ptr<WindowTable> create(DcmDataset* data);
    ~WindowTable();

    WindowTable(const WindowTable&) = delete;
    WindowTable& operator=(const WindowTable&) = delete;

    // The table for a window (modality values); false when DCMTK gives no
    // output, and the table is then not to be used.
    bool setWindow(double centre, double width);

    // Smallest and largest modality value of `count` samples (bytes or
    // words, as bits() says), as DCMTK's own min/max of a frame holding
    // them; false when DCMTK gives none.
    bool frameMinMax(const void* samples, size_t count, double& min, double& max) const;

    int bits() const { return bits_; }     // 8 or 16 per sample
    Uint16 mask() const { return mask_; }  // the stored bits of a sample
    // RGB32 grey per sample value, 2^bits() of them.
    const Uint32* grey() const { return grey_.data(); }

private:
    WindowTable();
    bool minMax(Uint16 lo, Uint16 hi, double& min, double& max) const;

    int bits_ = 16;
    Uint16 mask_ = 0xffff;
    std::vector<Uint32> grey_;
    std::unique_ptr<DcmDataset> dataset;  // the file's pixel attributes, every value once
    std::unique_ptr<DicomImage> image;    // over dataset, so declared after it
    int side = 256;
    bool haveWindow = false;
    double lastCentre = 0;
    double lastWidth = 0;
};
