#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <new>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "DicomFixture.h"
#include "DicomLoadThread.h"
#include "StudyFile.h"

// A fresh process that loads the files named on its command line with the
// program's loader, as tst_fewthreads runs it under a limit on its address
// space: a child forked from the test would inherit the test's mappings and
// their room. Prints "<comments of the files handed over, by commas>|<files
// skipped for want of memory>|<progress value>/<maximum>" and ends with 0;
// with 1 when the loader did not end as it must.
int main(int argc, char* argv[])
{
    try {
        QCoreApplication app(argc, argv);
        fixture::registerCodecs();
        QStringList paths = app.arguments().mid(1);
        long long value = 0, maximum = 0;
        int finished = 0, memory = 0;
        QStringList comments;
        DicomLoadThread loader(&paths, false);
        // Deleted here, not by itself: no event loop runs.
        QObject::disconnect(&loader, &QThread::finished, &loader, &QObject::deleteLater);
        QObject::connect(
            &loader, &DicomLoadThread::resetProgressSignal, &loader,
            [&](bool add, int n) {
                maximum = add ? maximum + n : n;
                if (!add) value = 0;
            },
            Qt::DirectConnection);
        QObject::connect(
            &loader, &DicomLoadThread::setProgressSignal, &loader, [&](int d) { value += d; },
            Qt::DirectConnection);
        QObject::connect(
            &loader, &DicomLoadThread::skippedForMemorySignal, &loader, [&](int n) { memory = n; },
            Qt::DirectConnection);
        QObject::connect(
            &loader, &DicomLoadThread::loadFinishedSignal, &loader,
            [&](DcmFileFormat** dcms, int* frames, double* spacings, int, int, int count) {
                ++finished;
                for (int k = 0; k < count; ++k) {
                    OFString comment;
                    dcms[k]->getDataset()->findAndGetOFString(DCM_ImageComments, comment);
                    comments << QString::fromLatin1(comment.c_str());
                }
                freeStudy(dcms, frames, spacings, count);
            },
            Qt::DirectConnection);
        loader.start();
        if (!loader.wait() || finished != 1) return 1;
        std::printf("%s|%d|%lld/%lld\n", qPrintable(comments.join(',')), memory, value, maximum);
        return 0;
    } catch (const std::bad_alloc&) {
        // Too little room for the probe itself.
        return 2;
    }
}
