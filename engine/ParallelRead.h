#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/oftypes.h>

class DcmElement;
class DcmPixelSequence;

// Arranges that the value of `element`, which DCMTK left in the file at
// `path` when it loaded the data set (long values are read later), is read
// with one read per core when it is loaded: a volume's pixel data is
// hundreds of MB, and one thread copying it and faulting its pages in takes
// several times as long as the machine needs. `order` is the byte order of
// the file's transfer syntax. Once loaded, the element holds its value as
// DCMTK's own read would have left it; a read that fails makes the load
// fail, as DCMTK's read of a file cut short does.
//
// False when the value is not left in a plain file in a form this reads
// (it is in memory already, or its length is odd): DCMTK then reads it.
//
// With `progress`, its frameDone is told (from any thread) of each of the
// value's `frames` equal parts as it has been read, while it is set, and a
// set `*cancel` makes the read fail before its next share: the caller
// clears both once the value is loaded.
struct ReadProgress {
    std::function<void()> frameDone;
    int frames = 1;
    const std::atomic<bool>* cancel = nullptr;
};
bool arrangeParallelRead(DcmElement* element, const QString& path, E_ByteOrder order,
                         std::shared_ptr<ReadProgress> progress = nullptr);

// Loads the values of the elements (left in their file by DCMTK) into
// memory, several at once: the fragments of a compressed volume, side by
// side. The elements must be distinct. False when a value cannot be read
// whole (an error, or a file that has shrunk since it was opened): the
// element then holds what was read, which DCMTK would hand out later as if
// it were all, so the data set is of no use.
bool loadValuesSideBySide(const std::vector<DcmElement*>& elements);

// One fragment of encapsulated pixel data (not owned).
struct Fragment {
    const Uint8* data;
    Uint32 length;
};

// The fragments of a pixel sequence (the offset table left out), read into
// memory; false when one cannot be read or the fragments together are longer
// than the file of fileSize bytes.
bool readFragments(DcmPixelSequence* sequence, qint64 fileSize, std::vector<Fragment>& fragments);
