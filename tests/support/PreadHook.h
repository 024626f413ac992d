#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace fixture {

// While one is alive, every pread() and pread64() of the process (the
// parallel read of a native value reads with it; DCMTK's own reads do not)
// first calls `before` on the reading thread, with the call's descriptor,
// byte count and offset: a test can hold a read back, or see which reads run
// at once. One at a time, made and destroyed while no read runs.
class PreadHook {
public:
    using Before = std::function<void(int fd, size_t count, off_t offset)>;
    explicit PreadHook(Before before);
    ~PreadHook();
    PreadHook(const PreadHook&) = delete;
    PreadHook& operator=(const PreadHook&) = delete;

private:
    Before before;
};

}  // namespace fixture
