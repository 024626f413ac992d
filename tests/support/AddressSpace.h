#pragma once

#include <QtGlobal>

#include <unistd.h>
#include <cstdio>

// For tests that run out of memory under an address-space limit.
// Header-only.
namespace fixture {

// Defined in a build with AddressSanitizer, which reserves more address
// space than such a limit allows, and makes the process's threads itself.
#if defined(__SANITIZE_ADDRESS__)
#define TOVASI_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVASI_ASAN 1
#endif
#endif

inline bool underAddressSanitizer()
{
#ifdef TOVASI_ASAN
    return true;
#else
    return false;
#endif
}

// The process's mapped size in bytes; 0 when it cannot be read.
inline qint64 mappedBytes()
{
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return qint64(pages) * sysconf(_SC_PAGESIZE);
}

}  // namespace fixture
