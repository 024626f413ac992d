#pragma once

#include <QtGlobal>

#include <unistd.h>
#include <cstdio>

// For tests that run out of memory under an address-space limit.
// Header-only.
namespace fixture {

// AddressSanitizer reserves more address space than such a limit allows.
inline bool underAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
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
