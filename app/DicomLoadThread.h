#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

class DcmFileFormat;

// Opens and validates the DICOM files of one study in its own thread and
// hands the accepted files over in one signal. One loader serves one load;
// it deletes itself once its thread has finished.
//
// The hand-over: dcms (one DcmFileFormat per accepted file, allocated singly),
// frames per file and pixel spacings in mm (arrays of fileCount, array new),
// rows, columns, fileCount. The receiver owns and frees all of it. When no
// file was accepted the three pointers are null and the numbers 0.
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
    // Emitted exactly once, at the end of run.
    void loadFinishedSignal(DcmFileFormat**, int*, double*, int, int, int);

protected:
    void run() override;

private:
    // The loaded file with native pixel data, or null.
    DcmFileFormat* loadDataset(const QString& path);
    // True when accepted; a rejection has emitted its progress correction.
    bool checkFile(DcmFileFormat* file);
    // True when frames 1 to frames - 1 each decode as a monochrome image.
    bool checkFrames(DcmFileFormat* file, int frames);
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
};
