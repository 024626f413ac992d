#pragma once

// What both fuzz targets share: the decoders the program registers, and one
// input written to a file and loaded by the study loader in the calling
// thread.

#include <QFile>
#include <QString>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "DicomLoadThread.h"
#include "StudyFile.h"

namespace fuzz {

// Runs the loader in the calling thread.
class InlineLoader : public DicomLoadThread {
public:
    using DicomLoadThread::DicomLoadThread;
    void runHere() { run(); }
};

// The loaded study as the loader hands it over; freed with the object.
struct Study {
    DcmFileFormat** dcms = nullptr;
    int* frames = nullptr;
    double* spacings = nullptr;
    int rows = 0;
    int columns = 0;
    int count = 0;

    Study() = default;
    Study(const Study&) = delete;
    Study& operator=(const Study&) = delete;
    ~Study() { freeStudy(dcms, frames, spacings, count); }
};

inline void registerDecoders()
{
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
}

// Writes the input to a file of this process (named by `tag`) in memory
// and loads it into `study`; false when the file cannot be written.
inline bool loadInput(const uint8_t* data, size_t size, const char* tag, Study& study)
{
    const QString path = QString("/dev/shm/tovasi-fuzz-%1-%2.dcm")
                             .arg(QString::fromLatin1(tag))
                             .arg(static_cast<qint64>(getpid()));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    QStringList paths{path};
    InlineLoader loader(&paths, true);
    QObject::connect(&loader, &DicomLoadThread::loadFinishedSignal,
                     [&study](DcmFileFormat** d, int* f, double* s, int h, int w, int p) {
                         study.dcms = d;
                         study.frames = f;
                         study.spacings = s;
                         study.rows = h;
                         study.columns = w;
                         study.count = p;
                     });
    loader.runHere();
    return true;
}

}  // namespace fuzz
