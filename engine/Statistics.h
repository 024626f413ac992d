#pragma once

// GSL's vector, matrix and interpolation types are typedefs of unnamed
// structs, which cannot be declared ahead: this header includes GSL's, and
// the engine links GSL publicly so that its includers find them.
#include <gsl/gsl_interp.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

// Statistics, interpolation and fits over plain arrays (stride 1). None of
// them changes its inputs, and none lets a GSL error end the program:
// data outside the limits gives NaN results.

double statMean(const double* values, int n);
double statVariance(const double* values, int n);  // divisor n - 1
double statMin(const double* values, int n);
double statMax(const double* values, int n);  // NaN as soon as one value is NaN

// yi[k] = interpolant through the n points at xi[k]; x strictly increasing,
// every xi[k] inside [x[0], x[n-1]].
void splineEval(const double* x, const double* y, int n, const double* xi, double* yi, int m,
                const gsl_interp_type* type);
// As splineEval on sorted copies; points outside the range take the nearer
// end's y. Points with equal x count once; fewer than two distinct x give NaN.
void interpolateSorted(const double* x, const double* y, int n, const double* xi, double* yi, int m,
                       const gsl_interp_type* type);
void interpolateLinear(const double* x, const double* y, int n, const double* xi, double* yi,
                       int m);

// Least-squares polynomial with p coefficients, coef[0] the constant term.
// NaN coefficients and R2 when n < p or the solve fails.
void polyFit(const double* x, const double* y, int n, double* coef, int p, double* R2);
// Fits of y = c0*ln(x) + c1 and y = c0*x^c1, c0 and c1 read as start values.
// NaN c0, c1 and R2 when n < 2.
void logFit(const double* x, const double* y, int n, double* c0, double* c1, double* R2);
void powerFit(const double* x, const double* y, int n, double* c0, double* c1, double* R2);

// The point record the nonlinear fits hand to their callbacks as params.
struct FitPoints {
    int n;
    const double* x;  // n values
    const double* y;  // n values
};

// GSL callbacks of the nonlinear fits; params points to a FitPoints.
int logModelResiduals(const gsl_vector* c, void* params, gsl_vector* f);
int logModelJacobian(const gsl_vector* c, void* params, gsl_matrix* J);
int powerModelResiduals(const gsl_vector* c, void* params, gsl_vector* f);
int powerModelJacobian(const gsl_vector* c, void* params, gsl_matrix* J);
