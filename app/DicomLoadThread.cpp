#include "DicomLoadThread.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "Allocator.h"
#include "DicomAccess.h"
#include "FrameDecoder.h"
#include "Parallel.h"
#include "PixelDataChecks.h"
#include "StudyFile.h"

struct DicomLoadThread::Examined {
    // Null: not a DICOM file, not loadable, or its first frame does not open
    // as a monochrome image. The verdicts that need the files before it
    // (the study's size) are left to checkFile.
    std::unique_ptr<DcmFileFormat> file;
    int height = 0;
    int width = 0;
    int frames = 0;
    double spacing = 0.0;
    int instance = 0;
    // Frames that the pixel data holds, frame 0 included; frame heldFrames
    // is the first one that does not decode when it is below frames.
    int heldFrames = 0;
    // Null for want of memory: the file might load with more.
    bool outOfMemory = false;
};

// One path of the pool: its result once examined; for a volume decoded
// side by side, its header's values and the frames decoded so far before.
struct DicomLoadThread::Slot {
    bool ready = false;
    Examined result;
    bool previewed = false;
    Examined header;  // values only, no file
    int framesDone = 0;
    std::atomic<bool> cancel{false};
};

// What a worker tells the judging thread while it decodes a volume.
struct DicomLoadThread::Watch {
    std::mutex& mutex;
    std::condition_variable& changed;
    Slot& slot;

    void preview(Examined values)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            slot.header = std::move(values);
            slot.previewed = true;
        }
        changed.notify_all();
    }
    void frameDone()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++slot.framesDone;
        }
        changed.notify_all();
    }
};

namespace {

bool isMonochrome(const DicomImage& image)
{
    const EP_Interpretation photometric = image.getPhotometricInterpretation();
    return photometric == EPI_Monochrome1 || photometric == EPI_Monochrome2;
}

// One frame alone, decoded with partial access. The data set's current
// syntax is given: after a decompression in memory the original syntax
// would describe pixel data that is no longer there.
std::unique_ptr<DicomImage> openFrame(DcmFileFormat* file, int frame)
{
    return std::make_unique<DicomImage>(file, file->getDataset()->getCurrentXfer(),
                                        CIF_UsePartialAccessToPixelData, frame, 1);
}

// Whether an image that DCMTK found invalid failed for want of memory: it
// says so, not that memory was short, when its pixel buffer could not be
// allocated. Only for a frame that the pixel data holds (a header of a size
// its pixels do not have is invalid), whose buffers cannot be had now.
bool imageLackedMemory(DcmDataset* dataset)
{
    Uint16 rows = 0, columns = 0, bitsAllocated = 0;
    dataset->findAndGetUint16(DCM_Rows, rows);
    dataset->findAndGetUint16(DCM_Columns, columns);
    dataset->findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    const DcmPixelData* pixelData = pixelDataOf(dataset);
    const quint64 pixels = quint64(rows) * columns;
    if (!pixelData || pixels == 0 ||
        pixels * ((bitsAllocated + 7u) / 8u) > pixelData->getLengthField())
        return false;
    // Its input and its intermediate pixels, at most 4 bytes each.
    void* room = ::operator new(size_t(pixels) * 8, std::nothrow);
    ::operator delete(room);
    return room == nullptr;
}

}  // namespace

DicomLoadThread::DicomLoadThread(QStringList* files, bool sortByInstance)
    : QThread(nullptr), files(files), sortByInstance(sortByInstance)
{
    connect(this, &DicomLoadThread::finished, this, &DicomLoadThread::deleteLater);
}

DicomLoadThread::~DicomLoadThread() = default;

void DicomLoadThread::run()
{
    try {
        loadAll();
        // The images that validated the files are gone: the memory kept for
        // the next of them goes back.
        releaseKeptBlocks();
        return;
    } catch (const std::bad_alloc&) {
        releaseKeptBlocks();
        // The load itself had no room (an emit that could not post its
        // event, say): it ends as one that found nothing, every file skipped
        // for want of memory, and what it had accepted is freed (the
        // exception policy: GuardedApplication.h). The signal has not been
        // delivered yet; it goes out exactly once.
        skippedForMemory = files->size();
    } catch (...) {
        releaseKeptBlocks();
        // Any other failure on the way: the load ends as one that found
        // nothing, and what it had accepted is freed.
    }
    for (DcmFileFormat* file : loaded) delete file;
    loaded.clear();
    try {
        if (skippedForMemory > 0) emit skippedForMemorySignal(skippedForMemory);
        emit loadFinishedSignal(nullptr, nullptr, nullptr, 0, 0, 0);
    } catch (...) {
        // Not even that event could be made: nobody can be told.
    }
}

void DicomLoadThread::loadAll()
{
    // DCMTK makes its data dictionary on first use, under a lock that it
    // leaves held if that fails for want of memory, and every later parse
    // then waits for ever: made here, before the files are read side by
    // side (the program makes it at its start).
    dcmDataDict.isDictionaryLoaded();
    // Read only, by index: the list belongs to the GUI thread. The workers
    // read it too, while the main window leaves it alone during a load.
    const QStringList& paths = *files;
    const int n = paths.size();
    emit resetProgressSignal(false, n);
    progressMaximum = n;

    // The files are examined on the pool's threads, at most `window` of them
    // ahead of the one judged next, so that a slow file does not let the
    // others pile up in memory; they are judged here in list order.
    std::vector<Slot> pending(size_t(n > 0 ? n : 0));
    const int window = 2 * cores();
    int started = 0;  // paths handed to the pool
    // However the judging is left (an emit can throw std::bad_alloc), the
    // pool waits for the files it examines before the locals they use go.
    TaskPool pool;
    std::mutex& mutex = pool.mutex();
    auto startUpTo = [&](int end) {
        for (; started < std::min(end, n); ++started) {
            const int k = started;
            // Ticket k: the pool counts the tasks as they are started.
            pool.start([&, k] {
                Slot& slot = pending[size_t(k)];
                Watch watch{mutex, pool.changed(), slot};
                Examined result = examine(paths.at(k), &watch);
                const std::lock_guard<std::mutex> lock(mutex);
                slot.result = std::move(result);
                slot.ready = true;
            });
        }
    };
    pool.host([&] {
        for (int k = 0; k < n; ++k) {
            startUpTo(k + window);
            Slot& slot = pending[size_t(k)];
            std::unique_lock<std::mutex> lock(mutex);
            pool.waitFor(lock, size_t(k), [&] { return slot.ready || slot.previewed; });
            if (slot.previewed) {
                // A volume whose frames come one by one: judged from its
                // header now, its frames counted as they come. Also when it
                // is done already, so that its progress does not depend on
                // how soon this thread got here.
                lock.unlock();
                judgeWhileDecoding(pool, size_t(k), slot);
                continue;
            }
            Examined result = std::move(slot.result);
            lock.unlock();
            checkFile(result);
        }
        pool.wait();
    });

    if (skippedForMemory > 0) emit skippedForMemorySignal(skippedForMemory);
    if (loaded.isEmpty()) {
        emit loadFinishedSignal(nullptr, nullptr, nullptr, 0, 0, 0);
        return;
    }
    if (sortByInstance) sortByInstanceNumber();

    const int count = loaded.size();
    std::unique_ptr<DcmFileFormat*[]> dcms(new DcmFileFormat*[count]);
    std::unique_ptr<int[]> framesPerFile(new int[count]);
    std::unique_ptr<double[]> spacings(new double[count]);
    for (int k = 0; k < count; ++k) {
        dcms[k] = loaded.at(k);
        framesPerFile[k] = frameCounts.at(k);
        spacings[k] = pixelSpacings.at(k);
    }
    emit loadFinishedSignal(dcms.get(), framesPerFile.get(), spacings.get(), rows, columns, count);
    // Handed over: the receiver owns all of it now.
    dcms.release();
    framesPerFile.release();
    spacings.release();
    loaded.clear();
}

DicomLoadThread::Examined DicomLoadThread::headerValues(DcmFileFormat* file)
{
    Examined values;
    DcmDataset* dataset = file->getDataset();
    Uint16 rows = 0, columns = 0;
    Sint32 frames = 1;
    dataset->findAndGetUint16(DCM_Rows, rows);
    dataset->findAndGetUint16(DCM_Columns, columns);
    dataset->findAndGetSint32(DCM_NumberOfFrames, frames);
    values.height = rows;
    values.width = columns;
    values.frames = frames;
    values.spacing = readPixelSpacing(file);
    values.instance = tagInt(file, DCM_InstanceNumber);
    values.heldFrames = frames;
    return values;
}

DicomLoadThread::Examined DicomLoadThread::examine(const QString& path, Watch* watch)
{
    Examined result;
    try {
        if (!isDicomFile(path)) return result;
        std::unique_ptr<DcmFileFormat> file(openStudyFile(path, &result.outOfMemory));
        if (!file || !frameCountReadable(file->getDataset())) return result;
        const bool native = !DcmXfer(file->getDataset()->getOriginalXfer()).isEncapsulated();
        std::function<void()> frameDone;
        if (watch) {
            // A volume whose frames come one by one, decoded side by side or
            // read in shares: judged from its header, its frames counted as
            // they come. A native value too short for its frames is judged
            // once read, as the progress of its parts would not be frames.
            Examined values = headerValues(file.get());
            const bool readInFrames = native && values.frames > 1 &&
                                      framesHeld(file->getDataset(), values.height, values.width,
                                                 values.frames) >= values.frames;
            if (mayDecodeFramesSideBySide(file->getDataset()) || readInFrames) {
                watch->preview(std::move(values));
                frameDone = [watch] { watch->frameDone(); };
            }
        }
        const auto hold = [&] {
            return holdStudyFile(file.get(), path, frameDone, watch ? &watch->slot.cancel : nullptr,
                                 &result.outOfMemory);
        };
        // Native pixel data: the first frame's image reads its frame from the
        // file before the value is read, so that its two frame-sized buffers
        // are free again, and the value takes one of them, kept for reuse,
        // instead of fresh memory (a fault for every page).
        if (!native && !hold()) return result;
        {
            const std::unique_ptr<DicomImage> image = openFrame(file.get(), 0);
            if (image->getStatus() != EIS_Normal || !isMonochrome(*image)) {
                result.outOfMemory = image->getStatus() == EIS_MemoryFailure ||
                                     (image->getStatus() == EIS_InvalidImage &&
                                      imageLackedMemory(file->getDataset()));
                return result;
            }
            result.height = static_cast<int>(image->getHeight());
            result.width = static_cast<int>(image->getWidth());
            const unsigned long frames = image->getNumberOfFrames();
            result.frames =
                frames > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(frames);
        }
        if (native && !hold()) return result;
        result.spacing = readPixelSpacing(file.get());
        result.instance = tagInt(file.get(), DCM_InstanceNumber);
        result.heldFrames =
            framesHeld(file->getDataset(), result.height, result.width, result.frames);
        result.file = std::move(file);
    } catch (const std::bad_alloc&) {
        // A decoder's buffer for the header's size, say: the file is skipped,
        // and what it held has been freed on the way out.
        result = Examined();
        result.outOfMemory = true;
    } catch (...) {
        // Any other exception of DCMTK or the C++ library: the file is
        // skipped like any other that cannot be read.
        result = Examined();
    }
    return result;
}

void DicomLoadThread::reject(const Examined& examined)
{
    emit resetProgressSignal(true, -1);
    --progressMaximum;
    if (examined.outOfMemory) ++skippedForMemory;
}

bool DicomLoadThread::headerAccepted(const Examined& examined) const
{
    if (!loaded.isEmpty() && (examined.height != rows || examined.width != columns)) return false;
    // !(spacing > 0) also refuses NaN.
    if (examined.frames <= 0 || !(examined.spacing > 0.0)) return false;
    // A frame count that would take the progress maximum past int: no study
    // of that many frames can be shown (the viewer numbers frames with int).
    return progressMaximum + examined.frames - 1 <= INT_MAX;
}

void DicomLoadThread::checkFile(Examined& examined)
{
    // A rejection before the first frame counts.
    std::unique_ptr<DcmFileFormat> file = std::move(examined.file);
    if (!file || !headerAccepted(examined)) return reject(examined);

    emit setProgressSignal(1);
    if (examined.frames > 1 && !checkFrames(examined.frames, examined.heldFrames)) {
        emit setProgressSignal(-1);
        return reject(examined);
    }
    examined.file = std::move(file);
    accept(examined);
}

void DicomLoadThread::accept(Examined& examined)
{
    if (loaded.isEmpty()) {
        rows = examined.height;
        columns = examined.width;
    }
    loaded.append(examined.file.get());
    examined.file.release();  // now owned through `loaded`
    frameCounts.append(examined.frames);
    pixelSpacings.append(examined.spacing);
    instanceNumbers.append(examined.instance);
}

void DicomLoadThread::judgeWhileDecoding(TaskPool& pool, size_t ticket, Slot& slot)
{
    // The worker wrote the header's values before it said so, and writes
    // them no more.
    const Examined& header = slot.header;
    std::unique_lock<std::mutex> lock(pool.mutex(), std::defer_lock);
    if (!headerAccepted(header)) {
        // Refused whatever its pixels hold: the read or the decoding stops,
        // and the file goes as any file refused for its header.
        slot.cancel = true;
        reject(header);
        lock.lock();
        pool.waitFor(lock, ticket, [&] { return slot.ready; });
        slot.result = Examined();
        return;
    }
    const int frames = header.frames;
    emit setProgressSignal(1);
    emit resetProgressSignal(true, frames - 1);
    progressMaximum += frames - 1;
    int shown = 0;  // frames after the first that the progress counts
    lock.lock();
    for (;;) {
        pool.waitFor(lock, ticket, [&] { return slot.ready || slot.framesDone - 1 > shown; });
        const int steps = std::min(slot.framesDone - 1, frames - 1) - shown;
        const bool ready = slot.ready;
        lock.unlock();
        if (steps > 0) emitSteps(steps);
        shown += std::max(steps, 0);
        lock.lock();
        if (ready) break;
    }
    Examined result = std::move(slot.result);
    lock.unlock();
    const bool asPreviewed = result.file && result.height == header.height &&
                             result.width == header.width && result.frames == frames &&
                             result.spacing == header.spacing && result.heldFrames >= frames;
    if (asPreviewed) {
        emitSteps(frames - 1 - shown);
        accept(result);
        return;
    }
    // Not as its header said (it did not decode, or its image disagrees):
    // the progress goes back to where it was, and the file is judged as
    // any other.
    emit setProgressSignal(-shown);
    emit resetProgressSignal(true, 1 - frames);
    progressMaximum += 1 - frames;
    emit setProgressSignal(-1);
    checkFile(result);
}

bool DicomLoadThread::checkFrames(int frames, int heldFrames)
{
    emit resetProgressSignal(true, frames - 1);
    progressMaximum += frames - 1;
    if (heldFrames < frames) {
        // Frame i = heldFrames is the first that does not decode.
        const int i = std::max(1, heldFrames);
        emitSteps(i - 1);
        emit setProgressSignal(1 - i);
        emit resetProgressSignal(true, 1 - frames);
        progressMaximum += 1 - frames;
        return false;
    }
    emitSteps(frames - 1);
    return true;
}

void DicomLoadThread::emitSteps(int steps)
{
    // One signal per frame for the usual studies; a file of very many frames
    // moves the bar in at most about 100 steps, which the GUI thread can
    // take without falling behind.
    const int size = steps <= 100 ? 1 : (steps + 99) / 100;
    while (steps > 0) {
        const int step = std::min(size, steps);
        emit setProgressSignal(step);
        steps -= step;
    }
}

void DicomLoadThread::sortByInstanceNumber()
{
    const int n = loaded.size();
    for (int j = 0; j < n; ++j) {
        for (int i = n - 1; i > j; --i) {
            if (instanceNumbers.at(i) < instanceNumbers.at(i - 1)) {
                loaded.swapItemsAt(i, i - 1);
                frameCounts.swapItemsAt(i, i - 1);
                pixelSpacings.swapItemsAt(i, i - 1);
                instanceNumbers.swapItemsAt(i, i - 1);
            }
        }
    }
}
