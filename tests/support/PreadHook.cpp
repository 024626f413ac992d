#include "PreadHook.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>

namespace fixture {

namespace {

std::atomic<const PreadHook::Before*> current{nullptr};

using Pread = ssize_t (*)(int, void*, size_t, off_t);

// The C library's function of that name, behind this one.
Pread next(const char* name)
{
    return reinterpret_cast<Pread>(dlsym(RTLD_NEXT, name));
}

ssize_t hooked(Pread real, int fd, void* buffer, size_t count, off_t offset)
{
    if (const PreadHook::Before* before = current.load()) (*before)(fd, count, offset);
    return real(fd, buffer, count, offset);
}

}  // namespace

PreadHook::PreadHook(Before before) : before(std::move(before))
{
    current = &this->before;
}

PreadHook::~PreadHook()
{
    current = nullptr;
}

}  // namespace fixture

// Found before the C library's own by every call in the program (this
// object is linked only into a test that makes a PreadHook).
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    static const fixture::Pread real = fixture::next("pread");
    return fixture::hooked(real, fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    static const fixture::Pread real = fixture::next("pread64");
    return fixture::hooked(real, fd, buffer, count, offset);
}
