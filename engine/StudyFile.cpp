#include "StudyFile.h"

#include <QFileInfo>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <memory>

#include "DicomAccess.h"
#include "FrameDecoder.h"
#include "ParallelRead.h"
#include "PixelDataChecks.h"

namespace {

// Values longer than this are read after the first checks, when it is known
// that the file is worth holding.
const Uint32 kMaxReadLength = 4096;

}  // namespace

DcmFileFormat* openStudyFile(const QString& path)
{
    // Checked again right before DCMTK opens it by name: a FIFO would block.
    if (!isRegularFile(path)) return nullptr;

    std::unique_ptr<DcmFileFormat> file(new DcmFileFormat);
    const OFFilename name(path.toLocal8Bit().constData());
    if (file->loadFile(name, EXS_Unknown, EGL_noChange, kMaxReadLength, ERM_autoDetect).bad())
        return nullptr;
    DcmDataset* dataset = file->getDataset();
    if (!dataset->tagExistsWithValue(DCM_PixelData, OFFalse) || !pixelDataOf(dataset))
        return nullptr;
    return file.release();
}

bool holdStudyFile(DcmFileFormat* file, const QString& path, const std::function<void()>& frameDone,
                   const std::atomic<bool>* cancel)
{
    DcmDataset* dataset = file->getDataset();
    const DcmXfer original(dataset->getOriginalXfer());
    if (original.isEncapsulated()) {
        // Decompressed in memory with the decoders that the program
        // registered; the compressed fragments are dropped.
        if (!decompressPixelData(dataset, QFileInfo(path).size(), frameDone, cancel) ||
            !dataset->canWriteXfer(EXS_LittleEndianExplicit))
            return false;
    } else if (DcmPixelData* pixelData = pixelDataOf(dataset)) {
        const std::shared_ptr<ReadProgress> progress = std::make_shared<ReadProgress>();
        progress->frameDone = frameDone;
        Sint32 frames = 1;
        dataset->findAndGetSint32(DCM_NumberOfFrames, frames);
        progress->frames = frames;
        arrangeParallelRead(pixelData, path, original.getByteOrder(), progress);
        const bool loaded = file->loadAllDataIntoMemory().good();
        progress->frameDone = nullptr;  // a later read, if any, tells nobody
        return loaded;
    }
    return file->loadAllDataIntoMemory().good();
}

DcmFileFormat* loadStudyFile(const QString& path)
{
    std::unique_ptr<DcmFileFormat> file(openStudyFile(path));
    if (!file || !holdStudyFile(file.get(), path)) return nullptr;
    return file.release();
}

void freeStudy(DcmFileFormat** dcms, int* framesPerFile, double* pixelSpacings, int fileCount)
{
    if (dcms)
        for (int k = 0; k < fileCount; ++k) delete dcms[k];
    delete[] dcms;
    delete[] framesPerFile;
    delete[] pixelSpacings;
}
