// Arbitrary bytes as one file through the marker test, the load and
// validation of the study loader, and the ROI read of every loaded frame.

#include <QByteArray>
#include <QFile>
#include <QRect>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "DicomAccess.h"
#include "DicomLoadThread.h"
#include "Matrix.h"

namespace {

// Runs the loader in the calling thread.
class InlineLoader : public DicomLoadThread {
public:
    using DicomLoadThread::DicomLoadThread;
    void runHere() { run(); }
};

struct Study {
    DcmFileFormat** dcms = nullptr;
    int* frames = nullptr;
    double* spacings = nullptr;
    int rows = 0;
    int columns = 0;
    int count = 0;
};

const QString& inputPath()
{
    static const QString path =
        QString("/dev/shm/tovasi-fuzz-%1.dcm").arg(static_cast<qint64>(getpid()));
    return path;
}

void readRois(const Study& study)
{
    for (int k = 0; k < study.count; ++k) {
        // The first frames are enough to reach every reading path.
        const int frames = study.frames[k] < 4 ? study.frames[k] : 4;
        for (int f = 0; f < frames; ++f) {
            const QRect rects[] = {QRect(0, 0, study.columns, study.rows),
                                   QRect(study.columns / 2, study.rows / 2, 2, 2),
                                   QRect(study.columns - 1, study.rows - 1, 2, 2)};
            for (const QRect& roi : rects) {
                double** m = readRoi(study.dcms[k], f, study.rows, study.columns, roi);
                if (m) freeMatrix(m, roi.height());
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        QFile file(inputPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }

    QStringList paths{inputPath()};
    Study study;
    InlineLoader loader(&paths, true);
    QObject::connect(&loader, &DicomLoadThread::loadFinishedSignal,
                     [&study](DcmFileFormat** d, int* f, double* s, int h, int w, int p) {
                         study = Study{d, f, s, h, w, p};
                     });
    loader.runHere();

    readRois(study);
    for (int k = 0; k < study.count; ++k) delete study.dcms[k];
    delete[] study.dcms;
    delete[] study.frames;
    delete[] study.spacings;
    return 0;
}
