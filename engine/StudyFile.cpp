#include "StudyFile.h"

#include <QFileInfo>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "DicomAccess.h"
#include "FrameDecoder.h"
#include "ParallelRead.h"
#include "PixelDataChecks.h"

namespace {

// Values longer than this are read after the first checks, when it is known
// that the file is worth holding.
const Uint32 kMaxReadLength = 4096;

// The stack a header's parse may take: DCMTK's parser recurses once per
// nested sequence, about 1.5 kB a level, and a forged header nested a few
// thousand levels deep would overflow any thread's stack (what is done with
// the parsed data set later recurses as deep). At most a quarter of the
// thread's stack, and 1 MiB: some 700 levels, where real files nest a few.
std::uintptr_t parseStack()
{
    std::uintptr_t share = std::uintptr_t(1) << 20;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* base = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attributes, &base, &size) == 0 && size > 0)
            share = std::min<std::uintptr_t>(share, size / 4);
        pthread_attr_destroy(&attributes);
    }
    return share;
}

std::uintptr_t stackHere()
{
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// The file as the parser reads it, which ends (and fails the parse) once the
// parse has taken more stack than parseStack(): every level of nesting
// reads from the stream, so no level goes past it.
class HeaderStream : public DcmInputFileStream {
public:
    explicit HeaderStream(const OFFilename& name)
        : DcmInputFileStream(name), base_(stackHere()), room_(parseStack())
    {
    }

    bool tooDeep() const { return tooDeep_; }

    OFBool good() const override { return !tooDeep_ && DcmInputFileStream::good(); }
    OFCondition status() const override
    {
        return tooDeep_ ? EC_InvalidStream : DcmInputFileStream::status();
    }
    OFBool eos() override { return deep() || DcmInputFileStream::eos(); }
    offile_off_t avail() override { return deep() ? 0 : DcmInputFileStream::avail(); }
    offile_off_t read(void* buf, offile_off_t buflen) override
    {
        return deep() ? 0 : DcmInputFileStream::read(buf, buflen);
    }
    offile_off_t skip(offile_off_t skiplen) override
    {
        return deep() ? 0 : DcmInputFileStream::skip(skiplen);
    }

private:
    bool deep()
    {
        // The stack grows down.
        const std::uintptr_t here = stackHere();
        if (here < base_ && base_ - here > room_) tooDeep_ = true;
        return tooDeep_;
    }

    std::uintptr_t base_;
    std::uintptr_t room_;
    bool tooDeep_ = false;
};

}  // namespace

DcmFileFormat* openStudyFile(const QString& path, bool* outOfMemory)
{
    // Checked again right before DCMTK opens it by name: a FIFO would block.
    if (!isRegularFile(path)) return nullptr;

    std::unique_ptr<DcmFileFormat> file(new DcmFileFormat);
    const OFFilename name(path.toLocal8Bit().constData());
    // As DcmFileFormat::loadFile reads it, through a stream that keeps the
    // parse within its stack.
    HeaderStream stream(name);
    if (stream.status().bad()) return nullptr;
    file->setReadMode(ERM_autoDetect);
    file->transferInit();
    const OFCondition read = file->read(stream, EXS_Unknown, EGL_noChange, kMaxReadLength);
    file->transferEnd();
    if (read.bad() || stream.tooDeep()) {
        if (outOfMemory) *outOfMemory = read == EC_MemoryExhausted;
        return nullptr;
    }
    DcmDataset* dataset = file->getDataset();
    if (!dataset->tagExistsWithValue(DCM_PixelData, OFFalse) || !pixelDataOf(dataset))
        return nullptr;
    return file.release();
}

bool holdStudyFile(DcmFileFormat* file, const QString& path, const std::function<void()>& frameDone,
                   const std::atomic<bool>* cancel, bool* outOfMemory)
{
    DcmDataset* dataset = file->getDataset();
    const DcmXfer original(dataset->getOriginalXfer());
    // Every value into memory; false, and whether for want of memory.
    const auto loadAll = [&] {
        const OFCondition loaded = file->loadAllDataIntoMemory();
        if (outOfMemory) *outOfMemory = loaded == EC_MemoryExhausted;
        return loaded.good();
    };
    if (original.isEncapsulated()) {
        // Decompressed in memory with the decoders that the program
        // registered; the compressed fragments are dropped.
        if (!decompressPixelData(dataset, QFileInfo(path).size(), frameDone, cancel, outOfMemory) ||
            !dataset->canWriteXfer(EXS_LittleEndianExplicit))
            return false;
    } else if (DcmPixelData* pixelData = pixelDataOf(dataset)) {
        const std::shared_ptr<ReadProgress> progress = std::make_shared<ReadProgress>();
        progress->frameDone = frameDone;
        Sint32 frames = 1;
        dataset->findAndGetSint32(DCM_NumberOfFrames, frames);
        progress->frames = frames;
        progress->cancel = cancel;
        arrangeParallelRead(pixelData, path, original.getByteOrder(), progress);
        const bool loaded = loadAll();
        // A later read, if any, tells nobody and cannot be cancelled.
        progress->frameDone = nullptr;
        progress->cancel = nullptr;
        return loaded;
    }
    return loadAll();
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
