#include "ParallelRead.h"

#include <QByteArray>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "Parallel.h"

namespace {

// A value is read in shares of at least this, side by side: below it a
// thread costs more than it saves, and the loader already examines files
// side by side. A volume's shares also move its progress.
const offile_off_t kBytesPerShare = offile_off_t(8) << 20;

// Whole of [at, at + length) of the file into buffer; false on a read error
// or an end of file before it.
bool readFully(int fd, char* buffer, offile_off_t at, offile_off_t length)
{
    while (length > 0) {
        const ssize_t got = ::pread(fd, buffer, size_t(length), off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer += got;
        at += got;
        length -= got;
    }
    return true;
}

// [at, at + length) of the file into buffer, in shares read side by side;
// done(bytes) after each share, from the thread that read it. A set
// `*cancel` fails the read before its next share.
bool readShares(int fd, char* buffer, offile_off_t at, offile_off_t length,
                const std::function<void(offile_off_t)>& done, const std::atomic<bool>* cancel)
{
    const offile_off_t shares = std::max<offile_off_t>(1, length / kBytesPerShare);
    const offile_off_t share = (length + shares - 1) / shares;
    return parallelAll(size_t(shares), [&](size_t k) {
        if (cancel && *cancel) return false;
        const offile_off_t begin = std::min(length, share * offile_off_t(k));
        const offile_off_t end = std::min(length, begin + share);
        if (!readFully(fd, buffer + begin, at + begin, end - begin)) return false;
        done(end - begin);
        return true;
    });
}

// [offset, offset + length) of a file, as a DCMTK stream.
class RangeProducer : public DcmProducer {
public:
    RangeProducer(const QByteArray& path, offile_off_t offset, offile_off_t length,
                  std::shared_ptr<ReadProgress> progress)
        : offset_(offset), length_(length), progress_(std::move(progress))
    {
        fd_ = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) status_ = EC_InvalidStream;
    }
    ~RangeProducer() override
    {
        if (fd_ >= 0) ::close(fd_);
    }
    RangeProducer(const RangeProducer&) = delete;
    RangeProducer& operator=(const RangeProducer&) = delete;

    OFBool good() const override { return status_.good(); }
    OFCondition status() const override { return status_; }
    // A failed read ends the stream, so that the element reports a value
    // longer than its file, as DCMTK does for one cut off; a cancelled one
    // is no such fault of the file, and fails the load without that word.
    OFBool eos() override { return position_ >= length_ || (status_.bad() && !cancelled_); }
    offile_off_t avail() override { return status_.good() ? length_ - position_ : 0; }
    offile_off_t read(void* buf, offile_off_t buflen) override
    {
        const offile_off_t n = std::min(buflen, avail());
        if (n <= 0) return 0;
        std::atomic<offile_off_t> read{position_};
        std::atomic<int> told{int(position_ * frames() / length_)};
        const auto shareDone = [&](offile_off_t bytes) {
            if (!progress_ || !progress_->frameDone) return;
            // Frames wholly read, told once each, in whatever order the
            // shares end.
            const int now = int((read += bytes) * frames() / length_);
            for (int was = told; was < now;)
                if (told.compare_exchange_weak(was, now))
                    for (; was < now; ++was) progress_->frameDone();
        };
        // Called from DCMTK's read of the value, which must not be unwound
        // (it would leave its stream, and the file, open): what the pool or
        // the progress throws (std::bad_alloc) fails the read.
        try {
            const std::atomic<bool>* cancel = progress_ ? progress_->cancel : nullptr;
            if (!readShares(fd_, static_cast<char*>(buf), offset_ + position_, n, shareDone,
                            cancel)) {
                status_ = EC_InvalidStream;
                cancelled_ = cancel && *cancel;
                return 0;
            }
        } catch (...) {
            status_ = EC_InvalidStream;
            return 0;
        }
        position_ += n;
        return n;
    }
    offile_off_t skip(offile_off_t skiplen) override
    {
        const offile_off_t n = std::min(skiplen, avail());
        position_ += n;
        return n;
    }
    void putback(offile_off_t num) override { position_ -= std::min(num, position_); }

private:
    offile_off_t frames() const { return progress_ ? std::max(1, progress_->frames) : 1; }

    int fd_ = -1;
    offile_off_t offset_;
    offile_off_t length_;
    std::shared_ptr<ReadProgress> progress_;
    offile_off_t position_ = 0;
    OFCondition status_ = EC_Normal;
    bool cancelled_ = false;
};

class RangeStream : public DcmInputStream {
public:
    RangeStream(const QByteArray& path, offile_off_t offset, offile_off_t length,
                std::shared_ptr<ReadProgress> progress)
        : DcmInputStream(&producer_),
          path_(path),
          offset_(offset),
          length_(length),
          producer_(path, offset, length, std::move(progress))
    {
    }
    DcmInputStreamFactory* newFactory() const override;

private:
    QByteArray path_;
    offile_off_t offset_;
    offile_off_t length_;
    RangeProducer producer_;
};

class RangeStreamFactory : public DcmInputStreamFactory {
public:
    RangeStreamFactory(const QByteArray& path, offile_off_t offset, offile_off_t length,
                       std::shared_ptr<ReadProgress> progress)
        : path_(path), offset_(offset), length_(length), progress_(std::move(progress))
    {
    }
    DcmInputStream* create() const override
    {
        return new RangeStream(path_, offset_, length_, progress_);
    }
    DcmInputStreamFactory* clone() const override { return new RangeStreamFactory(*this); }
    DcmInputStreamFactoryType ident() const override { return DFT_DcmInputTempFileStreamFactory; }

private:
    QByteArray path_;
    offile_off_t offset_;
    offile_off_t length_;
    std::shared_ptr<ReadProgress> progress_;
};

DcmInputStreamFactory* RangeStream::newFactory() const
{
    // What is left of the value: its frames no longer match the progress.
    return new RangeStreamFactory(path_, offset_ + tell(), length_ - tell(), nullptr);
}

}  // namespace

bool loadValuesSideBySide(const std::vector<DcmElement*>& elements)
{
    // A value read short keeps what was read, and DCMTK hands that out later
    // as the whole value: the load's own status is the only word of it.
    return parallelAll(elements.size(),
                       [&](size_t k) { return elements[k]->loadAllDataIntoMemory().good(); });
}

bool arrangeParallelRead(DcmElement* element, const QString& path, E_ByteOrder order,
                         std::shared_ptr<ReadProgress> progress)
{
    if (!element || element->valueLoaded()) return false;
    // Only DCMTK's own file stream says where in its file the value lies: a
    // value arranged once is left as it is.
    const auto* where = dynamic_cast<const DcmInputFileStreamFactory*>(element->getInputStream());
    if (!where) return false;
    const Uint32 length = element->getLengthField();
    if (length & 1) return false;  // DCMTK's read pads it; left to DCMTK
    const offile_off_t offset = where->getOffset();
    return element
        ->createValueFromTempFile(
            new RangeStreamFactory(path.toLocal8Bit(), offset, length, std::move(progress)), length,
            order)
        .good();
}

// No fragment may be longer than what remains of the file: nothing is read
// or allocated for a length that the file cannot hold.
bool readFragments(DcmPixelSequence* sequence, qint64 fileSize, std::vector<Fragment>& fragments)
{
    fragments.clear();
    quint64 budget = fileSize > 0 ? quint64(fileSize) : 0;
    std::vector<DcmElement*> items;
    // Item 0 is the offset table.
    for (unsigned long k = 1; k < sequence->card(); ++k) {
        DcmPixelItem* item = nullptr;
        if (sequence->getItem(item, k).bad() || !item) return false;
        const Uint32 length = item->getLength();
        if (length > budget) return false;
        budget -= length;
        items.push_back(item);
    }
    // Read only once they all fit in the file; a volume's several hundred
    // MB of them side by side.
    if (!loadValuesSideBySide(items)) return false;
    for (DcmElement* item : items) {
        Uint8* data = nullptr;
        const Uint32 length = item->getLength();
        if (length > 0 && (item->getUint8Array(data).bad() || !data)) return false;
        fragments.push_back({data, length});
    }
    return true;
}
