#include "StudyFile.h"

#include <QFileInfo>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <memory>

#include "DicomAccess.h"
#include "PixelDataChecks.h"

namespace {

// Values longer than this are read after the first checks, when it is known
// that the file is worth holding.
const Uint32 kMaxReadLength = 4096;

}  // namespace

DcmFileFormat* loadStudyFile(const QString& path)
{
    // Checked again right before DCMTK opens it by name: a FIFO would block.
    const QFileInfo info(path);
    if (!isRegularFile(path)) return nullptr;
    const qint64 fileSize = info.size();

    std::unique_ptr<DcmFileFormat> file(new DcmFileFormat);
    const OFFilename name(path.toLocal8Bit().constData());
    if (file->loadFile(name, EXS_Unknown, EGL_noChange, kMaxReadLength, ERM_autoDetect).bad())
        return nullptr;
    DcmDataset* dataset = file->getDataset();
    if (!dataset->tagExistsWithValue(DCM_PixelData, OFFalse)) return nullptr;
    DcmPixelData* pixelData = pixelDataOf(dataset);
    if (!pixelData) return nullptr;

    const DcmXfer original(dataset->getOriginalXfer());
    if (original.isEncapsulated()) {
        // Decompressed in memory with the decoders that the program
        // registered; the compressed fragments are dropped afterwards.
        if (!encapsulatedFramesFit(dataset, fileSize) ||
            dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad() ||
            !dataset->canWriteXfer(EXS_LittleEndianExplicit))
            return nullptr;
        pixelData->removeAllButCurrentRepresentations();
    }
    if (file->loadAllDataIntoMemory().bad()) return nullptr;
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
