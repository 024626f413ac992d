#pragma once

// Sets the C library's allocator for frame-sized buffers; call it once at the
// very start of the program, before anything is loaded (the benchmarks call
// it too, so that they measure what the program does). Does nothing where
// the C library is not glibc. False when the C library refused a setting
// (the program then runs with its defaults, only slower).
bool configureAllocator();
