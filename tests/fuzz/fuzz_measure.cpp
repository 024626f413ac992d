// Arbitrary bytes as one file through the study loader, then every
// measurement kind (the linearization with each model) on ROIs taken from
// the input's first bytes: nothing may crash, leak or misbehave, and a run
// that fails leaves its block untouched.

#include <QList>
#include <QRect>
#include <QStringList>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzStudy.h"
#include "Measurement.h"
#include "MeasurementRun.h"
#include "MeasurementState.h"

namespace {

using fuzz::Study;

// Reads little-endian int32 values from the input's start, 0 past its end.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int32_t next()
    {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k, ++at_)
            if (at_ < size_) v |= uint32_t(data_[at_]) << (8 * k);
        return int32_t(v);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Most inputs should reach the numerical work: a ROI inside the image of
// the size the kind expects, moved by a small offset from the input; a
// few take the input's raw corners as they are.
QRect roiFor(int kind, const Study& study, Reader& reader)
{
    const int32_t a = reader.next();
    const int32_t b = reader.next();
    if ((a & 0xf) == 0xf) return QRect(QPoint(a, b), QPoint(reader.next(), reader.next()));
    int width = 8;
    int height = 8;
    switch (kind) {
        case MTF_H:
        case MXY_V:
            width = 120;
            height = 100;
            break;
        case MTF_V:
        case MXY_H:
            width = 100;
            height = 120;
            break;
        case NPS:
            width = height = 1152;
            break;
        default:
            width = 1 + int(uint32_t(a) % 16);
            height = 1 + int(uint32_t(b) % 16);
            break;
    }
    const int dx = int((uint32_t(a) >> 4) % 9) - 4;
    const int dy = int((uint32_t(b) >> 4) % 9) - 4;
    return QRect((study.columns - width) / 2 + dx, (study.rows - height) / 2 + dy, width, height);
}

// One run of the kind through the program's dispatch, on the first file's
// first frame for the kinds of one frame.
bool runKind(int kind, int model, const Study& study, const QRect& roi, QStringList* resl)
{
    QList<double> doses;
    if (kind == LIN)
        for (int k = 0; k < study.count; ++k) doses << 10.0 * (k + 1);
    MeasurementInput input;
    input.roi = roi;
    input.doses = &doses;
    input.model = model;
    const LoadedStudy loaded{study.dcms, study.frames,  study.spacings,
                             study.rows, study.columns, study.count};
    return runMeasurement(Measurement(kind), loaded, input, resl);
}

void measureAll(const Study& study, Reader& reader)
{
    // Every kind, the linearization once per model.
    for (int kind = LIN; kind < kMeasurementCount; ++kind) {
        for (int model = 0; model < (kind == LIN ? 3 : 1); ++model) {
            const QRect roi = roiFor(kind, study, reader);
            QStringList resl{"kept"};
            const bool ok = runKind(kind, model, study, roi, &resl);
            if (!ok && resl != QStringList{"kept"}) std::abort();
            if (ok && (resl.size() < 3 || resl.first() != "kept")) std::abort();
        }
    }
    // The linearization leaves its model for the kinds after it; the next
    // input starts from the identity again.
    resetLinearModel();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::registerDecoders();
    listSeparator = ";";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Study study;
    if (fuzz::loadInput(data, size, "measure", study) && study.count > 0 && study.dcms) {
        Reader reader(data, size);
        measureAll(study, reader);
    }
    return 0;
}
