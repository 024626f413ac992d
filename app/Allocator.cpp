#include "Allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Where AddressSanitizer or ThreadSanitizer owns allocation, it is left to
// them: their own operator new finds the errors they are there for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVASI_OWN_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOVASI_OWN_OPERATOR_NEW 0
#endif
#endif
#ifndef TOVASI_OWN_OPERATOR_NEW
#define TOVASI_OWN_OPERATOR_NEW 1
#endif

namespace {

// Frame-sized blocks (DCMTK's pixel values and its images' intermediate
// buffers: 10 MB for 2457 x 1996 x 16 bit, a whole multi-frame value for a
// volume) are mapped by themselves in 2 MiB pages:
// - a fresh 4 kB page costs a fault (about 2 us here, 13 us on a loaded
//   machine); a 765 MB volume has 187,000 of them, a 2 MiB page stands for
//   512, so the pages of a volume read by one thread per core come in at
//   the speed of memory;
// - a freed block goes back to the kernel at once (the C library's heap
//   kept the temporaries of every loader thread, 1.7 times the pixels of 25
//   projections), except for a few kept for the next block of their size,
//   so that opening frame after frame of one size faults nothing.
// Only the release side is built where a sanitizer owns allocation (no
// block is ever kept there).
constexpr size_t kHugePage = size_t(2) << 20;
// At most this many freed blocks, of at most kKeptBytes in all, wait for
// reuse: while a study of single frames loads, each loader thread opens
// one image of each file's first frame, two frame-sized blocks that it
// frees again; kept, they come back without a fault (16 of a 2457 x 1996
// frame are 190 MB). A load gives back what is kept once it is over
// (releaseKeptBlocks), and the viewer cycles two or three of them.
constexpr int kKeptBlocks = 16;

constexpr std::uint64_t kMagic = 0x7a6f76617369ab01ull;

// Sits right before a block's first byte, in the page before it.
struct BlockHeader {
    std::uint64_t magic;
    void* mapping;
    size_t mappingLength;
    std::uint64_t check;  // ties the fields to the block's address
};

std::uint64_t checkOf(const BlockHeader& h, const void* block)
{
    return h.magic ^ reinterpret_cast<std::uintptr_t>(h.mapping) ^ h.mappingLength ^
           (reinterpret_cast<std::uintptr_t>(block) * 0x9e3779b97f4a7c15ull);
}

std::atomic<bool> mapLargeBlocks{false};

struct KeptBlock {
    void* block = nullptr;
    size_t mappingLength = 0;
};

std::mutex keptMutex;
KeptBlock kept[kKeptBlocks];
size_t keptBytes = 0;

// The header of a block that mapBlock made, or null for anything else (a
// block of the C library is never on a 2 MiB boundary with a valid header
// before it).
const BlockHeader* headerOf(void* p)
{
    if (!p || (reinterpret_cast<std::uintptr_t>(p) & (kHugePage - 1)) != 0) return nullptr;
    const BlockHeader* header = static_cast<const BlockHeader*>(p) - 1;
    if (header->magic != kMagic || header->check != checkOf(*header, p)) return nullptr;
    return header;
}

}  // namespace

bool configureAllocator()
{
    mapLargeBlocks = TOVASI_OWN_OPERATOR_NEW != 0;
#if defined(__GLIBC__)
    // What still comes through the C library is small, or the viewer's
    // pictures (a QImage of the part in view, a few MB, made on every
    // paint). For those glibc's defaults would map and unmap every such
    // buffer and trim the heap top after each, so that every paint faults
    // its pages in anew:
    // - M_MMAP_THRESHOLD 128 MiB (which also ends glibc's dynamic threshold):
    //   such buffers come from the heap and are reused by the next paint;
    // - M_TRIM_THRESHOLD 256 MiB: free memory at the heap top is kept up to
    //   a few pictures' worth instead of being given back after each;
    // - M_TOP_PAD 64 MiB: the heap grows in steps of several pictures.
    // mallopt returns 0 for a value it refuses.
    bool ok = mallopt(M_MMAP_THRESHOLD, 128 * 1024 * 1024) != 0;
    ok = mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024) != 0 && ok;
    ok = mallopt(M_TOP_PAD, 64 * 1024 * 1024) != 0 && ok;
    return ok;
#else
    return true;
#endif
}

void releaseKeptBlocks()
{
    KeptBlock out[kKeptBlocks];
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        for (int k = 0; k < kKeptBlocks; ++k) {
            out[k] = kept[k];
            kept[k] = KeptBlock();
        }
        keptBytes = 0;
    }
    for (const KeptBlock& k : out)
        if (k.block) {
            const BlockHeader* header = headerOf(k.block);
            munmap(header->mapping, header->mappingLength);
        }
}

size_t keptBlockBytes()
{
    std::lock_guard<std::mutex> lock(keptMutex);
    return keptBytes;
}

bool allocatorMapsLargeBlocks()
{
    return mapLargeBlocks.load();
}

#if TOVASI_OWN_OPERATOR_NEW

namespace {

// 4 MiB: the smallest block for which a mapping of its own pays (a 2 MiB
// page needs 2 MiB of block to fill it); a 1152 x 1152 ROI's rows and
// everything smaller stay with the C library.
constexpr size_t kLargeBlock = size_t(4) << 20;
constexpr size_t kKeptBytes = size_t(192) << 20;

size_t mappingLengthFor(size_t bytes)
{
    // A page for the header, the block rounded up to whole 2 MiB pages, and
    // room to move it onto a 2 MiB boundary.
    const size_t body = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    return body + kHugePage + size_t(sysconf(_SC_PAGESIZE));
}

void* takeKept(size_t mappingLength)
{
    std::lock_guard<std::mutex> lock(keptMutex);
    for (KeptBlock& k : kept) {
        if (k.block && k.mappingLength == mappingLength) {
            void* block = k.block;
            k.block = nullptr;
            keptBytes -= mappingLength;
            return block;
        }
    }
    return nullptr;
}

bool keep(void* block, size_t mappingLength)
{
    std::lock_guard<std::mutex> lock(keptMutex);
    if (keptBytes + mappingLength > kKeptBytes) return false;
    for (KeptBlock& k : kept) {
        if (!k.block) {
            k.block = block;
            k.mappingLength = mappingLength;
            keptBytes += mappingLength;
            return true;
        }
    }
    return false;
}

void* mapBlock(size_t bytes)
{
    const size_t length = mappingLengthFor(bytes);
    if (length < bytes) return nullptr;  // wrapped
    if (void* block = takeKept(length)) return block;
    void* mapping =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(mapping) + sizeof(BlockHeader);
    void* block = reinterpret_cast<void*>((first + kHugePage - 1) & ~(kHugePage - 1));
    // Asked for before the first touch (pages that already exist stay 4 kB),
    // and for whole 2 MiB pages of the block only: a partly used one would
    // hold memory that nothing uses.
    madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    header->magic = kMagic;
    header->mapping = mapping;
    header->mappingLength = length;
    header->check = checkOf(*header, block);
    return block;
}

void* allocate(size_t bytes)
{
    if (bytes == 0) bytes = 1;
    for (;;) {
        void* p = bytes >= kLargeBlock && mapLargeBlocks.load(std::memory_order_relaxed)
                      ? mapBlock(bytes)
                      : std::malloc(bytes);
        if (p) return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* allocateNoThrow(size_t bytes) noexcept
{
    try {
        return allocate(bytes);
    } catch (...) {
        return nullptr;
    }
}

void release(void* p) noexcept
{
    if (!p) return;
    if (const BlockHeader* header = headerOf(p)) {
        void* mapping = header->mapping;
        const size_t length = header->mappingLength;
        if (!keep(p, length)) munmap(mapping, length);
        return;
    }
    std::free(p);
}

}  // namespace

void* operator new(size_t bytes)
{
    return allocate(bytes);
}

void* operator new[](size_t bytes)
{
    return allocate(bytes);
}

void* operator new(size_t bytes, const std::nothrow_t&) noexcept
{
    return allocateNoThrow(bytes);
}

void* operator new[](size_t bytes, const std::nothrow_t&) noexcept
{
    return allocateNoThrow(bytes);
}

void operator delete(void* p) noexcept
{
    release(p);
}

void operator delete[](void* p) noexcept
{
    release(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    release(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    release(p);
}

void operator delete(void* p, size_t) noexcept
{
    release(p);
}

void operator delete[](void* p, size_t) noexcept
{
    release(p);
}

#endif
