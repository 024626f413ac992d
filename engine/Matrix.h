#pragma once

// Row-pointer matrices: an array of row pointers, each to its own array of
// doubles, all with array new. Released row by row, then the row array.

// A new rows x cols matrix, every value 0. Throws std::bad_alloc, with
// nothing left allocated, when the memory cannot be had.
double** allocMatrix(int rows, int cols);
// Frees a matrix of the given row count; null is ignored.
void freeMatrix(double** m, int rows);
