#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstddef>

class DcmFileFormat;
class TaskPool;

// Opens and validates the DICOM files of one study in its own thread and
// hands the accepted files over in one signal. One loader serves one load;
// it deletes itself once its thread has finished.
//
// The files are opened, decompressed and validated on a pool of threads (one
// per core); the results are judged and reported in list order, so the
// accepted files, their order, every skip and the progress signals are those
// of a load one file after the other.
//
// The hand-over: dcms (one DcmFileFormat per accepted file, allocated singly),
// frames per file and pixel spacings in mm (arrays of fileCount, array new),
// rows, columns, fileCount. The receiver owns and frees all of it. When no
// file was accepted the three pointers are null and the numbers 0. Every
// accepted file is held as loadStudyFile holds it: every value in memory,
// nothing read from the file after the hand-over.
class DicomLoadThread : public QThread {
    Q_OBJECT

public:
    // files is read in place while the thread runs and never written; the
    // caller keeps it alive and unchanged until loadFinishedSignal arrives.
    DicomLoadThread(QStringList* files, bool sortByInstance);
    ~DicomLoadThread() override;

signals:
    // add false: progress starts again with n steps; add true: the number of
    // expected steps changes by n (n may be negative).
    void resetProgressSignal(bool, int);
    // The number of steps done changes by delta.
    void setProgressSignal(int);
    // How many of the files skipped were skipped for want of memory (some of
    // them might load with more); emitted once, right before
    // loadFinishedSignal, when there were any.
    void skippedForMemorySignal(int);
    // Emitted exactly once, at the end of run.
    void loadFinishedSignal(DcmFileFormat**, int*, double*, int, int, int);

protected:
    void run() override;

private:
    // What a worker found out about one path.
    struct Examined;
    // A path of the pool, and what its worker tells while it decodes.
    struct Slot;
    struct Watch;

    // The whole load; run() turns whatever it throws into a load that
    // found nothing.
    void loadAll();
    // Opens, decompresses and validates one file; thread-safe, never throws.
    // With a watch, a volume decoded side by side is previewed and its
    // frames are counted through it.
    static Examined examine(const QString& path, Watch* watch);
    // The values a file's header gives for the judgement, before decoding.
    static Examined headerValues(DcmFileFormat* file);
    // Judges one examined file in list order and emits its progress.
    void checkFile(Examined& examined);
    // The judgement of a volume being decoded: its header first, then its
    // frames' progress as they are decoded, then the file itself.
    void judgeWhileDecoding(TaskPool& pool, size_t ticket, Slot& slot);
    // The verdicts that need no pixels: the study's size, frames, spacing.
    bool headerAccepted(const Examined& examined) const;
    void accept(Examined& examined);
    // A file refused before its first frame counts.
    void reject(const Examined& examined);
    // Emits the progress of frames 1 to frames - 1 (up to the first one the
    // pixel data does not hold); true when every frame decodes.
    bool checkFrames(int frames, int heldFrames);
    // steps times setProgressSignal(1), in fewer, larger steps for many frames.
    void emitSteps(int steps);
    // Stable ascending order of the four lists by instance number.
    void sortByInstanceNumber();

    QStringList* files;
    QList<DcmFileFormat*> loaded;
    QList<int> frameCounts;
    QList<double> pixelSpacings;
    QList<int> instanceNumbers;
    int rows = 0;
    int columns = 0;
    bool sortByInstance;
    // The progress maximum as the receiver has it, to keep it within int.
    qint64 progressMaximum = 0;
    // Files skipped for want of memory.
    int skippedForMemory = 0;
};
