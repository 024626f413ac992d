#pragma once

#include <cstddef>

// Sets up the program's allocation for frame-sized buffers; call it once at
// the very start of the program, before anything is loaded (the benchmarks
// call it too, so that they measure what the program does). From then on
// blocks of 4 MiB and more that operator new hands out are mapped by
// themselves in 2 MiB pages and given back when freed (see Allocator.cpp);
// not so in a sanitizer build, whose own allocator is left in charge. False
// when the C library refused one of its settings (the program then runs
// with its defaults, only slower).
bool configureAllocator();

// Gives the freed large blocks that wait for reuse back to the kernel.
void releaseKeptBlocks();
// Bytes mapped for the freed large blocks that wait for reuse.
size_t keptBlockBytes();

// True once configureAllocator has made large blocks mappings of their own.
bool allocatorMapsLargeBlocks();
