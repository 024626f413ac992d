#include "Allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

bool configureAllocator()
{
#if defined(__GLIBC__)
    // DCMTK allocates and frees one or more frame-sized buffers for every
    // frame it opens (10 MB for 2457 x 1996 x 16 bit, 17 MB for 3328 x 2560,
    // twice that for 32-bit intermediate values). By default glibc serves
    // such sizes with mmap after the first free, returns them to the kernel
    // on every free and trims the heap top once more than two frame buffers
    // lie free there, so every frame faults its pages in anew (about 120,000
    // page faults for 25 projections). The values follow from those sizes:
    // - M_MMAP_THRESHOLD 128 MiB (which also ends glibc's dynamic threshold):
    //   every frame buffer and intermediate image comes from the heap and is
    //   reused by the next frame; only values of whole multi-frame files
    //   (hundreds of MB) are mapped by themselves and go back to the kernel
    //   when the study is closed.
    // - M_TRIM_THRESHOLD 256 MiB: free memory at the heap top is kept up to a
    //   few frames' worth of buffers for every loader thread instead of being
    //   given back after each frame; a closed study of single-frame files is
    //   given back above that.
    // - M_TOP_PAD 64 MiB: the heap grows in steps of several frames, not one
    //   frame at a time.
    // The cost is the retained free memory: at most about the temporaries of
    // one frame per loader thread, next to a study that is held in memory.
    // mallopt returns 0 for a value it refuses.
    bool ok = mallopt(M_MMAP_THRESHOLD, 128 * 1024 * 1024) != 0;
    ok = mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024) != 0 && ok;
    ok = mallopt(M_TOP_PAD, 64 * 1024 * 1024) != 0 && ok;
    return ok;
#else
    return true;
#endif
}
