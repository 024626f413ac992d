#pragma once

#include <cstddef>

// Allocator.cpp replaces the global operator new and delete of the whole
// process: every `new` and `delete` of the program, of DCMTK, of Qt and of
// the C++ library passes through them. Until configureAllocator is called
// they hand everything to malloc and free.
//
// configureAllocator sets up the program's allocation for frame-sized
// buffers; call it once at the very start of the program, before anything
// is loaded (the benchmarks and the loader, viewer and end-to-end tests call
// it too, so that they run what the program runs). From then on blocks of
// 4 MiB and more that operator new hands out are mapped by themselves in
// 2 MiB pages and given back when freed or kept for the next block of their
// size (see Allocator.cpp). Such a block must go back through operator
// delete: given to free or realloc, or to malloc_usable_size, it crashes
// the program. Not so in a sanitizer build, whose own allocator is left in
// charge. False when the C library refused one of its settings (the program
// then runs with its defaults, only slower).
bool configureAllocator();

// Gives the freed large blocks that wait for reuse back to the kernel.
void releaseKeptBlocks();
// Bytes mapped for the freed large blocks that wait for reuse.
size_t keptBlockBytes();

// True once configureAllocator has made large blocks mappings of their own.
bool allocatorMapsLargeBlocks();
