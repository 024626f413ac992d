#include "Matrix.h"

double** allocMatrix(int rows, int cols)
{
    if (rows < 1 || cols < 1) return nullptr;
    double** m = new double*[rows]();
    try {
        for (int r = 0; r < rows; ++r) m[r] = new double[cols]();
    } catch (...) {
        // The rows had so far go back before the failure travels on.
        freeMatrix(m, rows);
        throw;
    }
    return m;
}

void freeMatrix(double** m, int rows)
{
    if (!m) return;
    for (int r = 0; r < rows; ++r) delete[] m[r];
    delete[] m;
}
