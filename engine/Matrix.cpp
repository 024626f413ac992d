#include "Matrix.h"

double** allocMatrix(int rows, int cols)
{
    if (rows < 1 || cols < 1) return nullptr;
    double** m = new double*[rows];
    for (int r = 0; r < rows; ++r) m[r] = new double[cols]();
    return m;
}

void freeMatrix(double** m, int rows)
{
    if (!m) return;
    for (int r = 0; r < rows; ++r) delete[] m[r];
    delete[] m;
}
