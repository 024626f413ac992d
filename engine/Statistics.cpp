/*
 * Wraps GSL for descriptive statistics, spline interpolation, a polynomial least-squares fit and
 * two Levenberg-Marquardt fits. Each routine owns its GSL objects through unique_ptr aliases, so
 * every early return frees them. Inputs are checked before GSL sees them and outputs are set to
 * NaN first, so the failure paths leave NaN results. interpolateSorted turns arbitrary points into
 * the strictly increasing form that splineEval requires. logFit and powerFit share nonlinearFit,
 * which hands a FitPoints record to the model callbacks and derives R2 from the residual norm and
 * statVariance.
 */
#include "Statistics.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include <gsl/gsl_blas.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_multifit.h>
#include <gsl/gsl_multifit_nlin.h>
#include <gsl/gsl_spline.h>
#include <gsl/gsl_statistics_double.h>

namespace {

// GSL's default handler prints and aborts; every routine here reports by
// status and NaN instead, so the handler is off for the whole process.
struct GslHandlerOff {
    // A namespace-scope object, so the handler is switched off when this file's statics are
    // initialised.
    GslHandlerOff() { gsl_set_error_handler_off(); }
} gslHandlerOff;

template <typename T, void (*Free)(T*)>
struct GslDeleter {
    // Lets each GSL free function serve as a unique_ptr deleter, fixed at compile time through the
    // template argument.
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using GslPtr = std::unique_ptr<T, GslDeleter<T, Free>>;

using Vector = GslPtr<gsl_vector, gsl_vector_free>;
using Matrix = GslPtr<gsl_matrix, gsl_matrix_free>;
using Accel = GslPtr<gsl_interp_accel, gsl_interp_accel_free>;
using Spline = GslPtr<gsl_spline, gsl_spline_free>;
using LinearWorkspace = GslPtr<gsl_multifit_linear_workspace, gsl_multifit_linear_free>;
using FdfSolver = GslPtr<gsl_multifit_fdfsolver, gsl_multifit_fdfsolver_free>;

bool allFinite(const double* values, int n)
{
    return std::all_of(values, values + n, [](double v) { return std::isfinite(v); });
}

using Callback = int (*)(const gsl_vector*, void*, gsl_vector*);
using JacobianCallback = int (*)(const gsl_vector*, void*, gsl_matrix*);

// Levenberg-Marquardt fit of a two-parameter model; c0, c1 are the start values.
void nonlinearFit(const double* x, const double* y, int n, double* c0, double* c1, double* R2,
                  Callback residuals, JacobianCallback jacobian)
{
    // Any null pointer or fewer than two points: every non-null output becomes NaN and GSL is
    // never called.
    if (!x || !y || !c0 || !c1 || !R2 || n < 2) {
        if (c0) *c0 = NAN;
        if (c1) *c1 = NAN;
        if (R2) *R2 = NAN;
        return;
    }
    // Lives until the function returns, so the callbacks' params pointer stays valid for the whole
    // solve.
    FitPoints points{n, x, y};
    gsl_multifit_function_fdf function;
    function.f = residuals;
    function.df = jacobian;
    function.fdf = nullptr;
    function.n = static_cast<size_t>(n);
    function.p = 2;
    function.params = &points;

    // lmsder: scaled Levenberg-Marquardt using the callbacks' Jacobian, with n residuals and two
    // parameters.
    FdfSolver solver(gsl_multifit_fdfsolver_alloc(gsl_multifit_fdfsolver_lmsder, n, 2));
    Vector start(gsl_vector_alloc(2));
    if (!solver || !start) {
        *c0 = *c1 = *R2 = NAN;
        return;
    }
    // The caller's c0 and c1 are the start point; the same pointers receive the result.
    gsl_vector_set(start.get(), 0, *c0);
    gsl_vector_set(start.get(), 1, *c1);
    if (gsl_multifit_fdfsolver_set(solver.get(), &function, start.get()) != GSL_SUCCESS) {
        *c0 = *c1 = *R2 = NAN;
        return;
    }
    // Whatever the solver holds when the driver stops is the fit.
    int info = 0;
    // Up to 100 iterations, with step and gradient tolerances of 1e-8 and a cost tolerance of 0.
    gsl_multifit_fdfsolver_driver(solver.get(), 100, 1e-8, 1e-8, 0.0, &info);

    const gsl_vector* c = gsl_multifit_fdfsolver_position(solver.get());
    *c0 = gsl_vector_get(c, 0);
    *c1 = gsl_vector_get(c, 1);
    // R2 = 1 - SSres / SStot, where SStot is (n - 1) times the sample variance: y = 1, 2, 3 gives
    // SStot = 2, so a residual norm of 1 yields 0.5.
    const double norm = gsl_blas_dnrm2(gsl_multifit_fdfsolver_residual(solver.get()));
    *R2 = 1.0 - norm * norm / ((n - 1) * statVariance(y, n));
}

}  // namespace

double statMean(const double* values, int n)
{
    // Null or empty input gives NaN without calling GSL.
    if (!values || n < 1) return NAN;
    return gsl_stats_mean(values, 1, static_cast<size_t>(n));
}

double statVariance(const double* values, int n)
{
    // The n - 1 divisor needs at least two values.
    if (!values || n < 2) return NAN;
    return gsl_stats_variance(values, 1, static_cast<size_t>(n));
}

double statMin(const double* values, int n)
{
    if (!values || n < 1) return NAN;
    return gsl_stats_min(values, 1, static_cast<size_t>(n));
}

double statMax(const double* values, int n)
{
    if (!values || n < 1) return NAN;
    return gsl_stats_max(values, 1, static_cast<size_t>(n));
}

void splineEval(const double* x, const double* y, int n, const double* xi, double* yi, int m,
                const gsl_interp_type* type)
{
    if (!yi || m < 1) return;
    // Filled first, so every early return below leaves all outputs NaN.
    std::fill(yi, yi + m, NAN);
    // Each interpolation type has a minimum point count, which GSL reports; fewer points give all
    // NaN.
    if (!x || !y || !xi || !type || n < 2 ||
        static_cast<unsigned int>(n) < gsl_interp_type_min_size(type))
        return;
    for (int i = 1; i < n; ++i)
        if (!(x[i - 1] < x[i])) return;  // GSL needs x strictly increasing

    Accel accel(gsl_interp_accel_alloc());
    Spline spline(gsl_spline_alloc(type, static_cast<size_t>(n)));
    if (!accel || !spline) return;
    if (gsl_spline_init(spline.get(), x, y, static_cast<size_t>(n)) != GSL_SUCCESS) return;
    for (int k = 0; k < m; ++k) {
        if (!(xi[k] >= x[0] && xi[k] <= x[n - 1])) continue;  // outside: stays NaN
        yi[k] = gsl_spline_eval(spline.get(), xi[k], accel.get());
    }
}

void interpolateSorted(const double* x, const double* y, int n, const double* xi, double* yi, int m,
                       const gsl_interp_type* type)
{
    if (!yi || m < 1) return;
    std::fill(yi, yi + m, NAN);
    if (!x || !y || !xi || n < 1) return;

    // Sort the point indices stably by x; points with a NaN x have no place.
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(n));
    // Only indices are sorted, so x and y stay untouched and each kept y stays paired with its x.
    for (int i = 0; i < n; ++i)
        if (!std::isnan(x[i])) order.push_back(i);
    // A NaN key would break the ordering the sort needs, which is why NaN x values were left out.
    std::stable_sort(order.begin(), order.end(), [x](int a, int b) { return x[a] < x[b]; });

    // Equal x values count once: the first after the stable sort wins.
    std::vector<double> xs;
    std::vector<double> ys;
    for (int i : order) {
        // Example: x = {2, 1, 2} and y = {5, 7, 9} sort to indices 1, 0, 2 and keep xs = {1, 2}
        // and ys = {7, 5}; the y of 9 is dropped.
        if (!xs.empty() && xs.back() == x[i]) continue;
        xs.push_back(x[i]);
        ys.push_back(y[i]);
    }
    if (xs.size() < 2) return;

    const double lowest = xs.front();
    const double highest = xs.back();
    std::vector<double> inside;
    std::vector<int> insideIndex;
    for (int k = 0; k < m; ++k) {
        // Outside the range the nearer end's y is used; a NaN xi fails both comparisons and stays
        // NaN.
        if (xi[k] < lowest) {
            yi[k] = ys.front();
        } else if (xi[k] > highest) {
            yi[k] = ys.back();
        } else if (!std::isnan(xi[k])) {
            inside.push_back(xi[k]);
            insideIndex.push_back(k);
        }
    }
    if (inside.empty()) return;
    std::vector<double> values(inside.size(), NAN);
    // Only in-range points reach splineEval, so they pass its range test; too few distinct points
    // for the type still give NaN there.
    splineEval(xs.data(), ys.data(), static_cast<int>(xs.size()), inside.data(), values.data(),
               static_cast<int>(inside.size()), type);
    // insideIndex maps each compacted result back to its slot in yi.
    for (std::size_t i = 0; i < inside.size(); ++i) yi[insideIndex[i]] = values[i];
}

void interpolateLinear(const double* x, const double* y, int n, const double* xi, double* yi, int m)
{
    interpolateSorted(x, y, n, xi, yi, m, gsl_interp_linear);
}

void polyFit(const double* x, const double* y, int n, double* coef, int p, double* R2)
{
    if (coef && p > 0) std::fill(coef, coef + p, NAN);
    if (R2) *R2 = NAN;
    // p coefficients need at least p points.
    if (!x || !y || !coef || !R2 || p < 1 || n < p) return;
    // The decomposition is not asked to cope with non-finite data.
    if (!allFinite(x, n) || !allFinite(y, n)) return;

    const size_t rows = static_cast<size_t>(n);
    const size_t cols = static_cast<size_t>(p);
    Matrix design(gsl_matrix_alloc(rows, cols));
    Vector observations(gsl_vector_alloc(rows));
    Vector c(gsl_vector_alloc(cols));
    Matrix covariance(gsl_matrix_alloc(cols, cols));
    LinearWorkspace work(gsl_multifit_linear_alloc(rows, cols));
    if (!design || !observations || !c || !covariance || !work) return;

    for (size_t i = 0; i < rows; ++i) {
        // Row i of the design matrix holds 1, x, x^2 and so on, built by repeated multiplication:
        // p = 3 and x = 2 give 1, 2, 4.
        double power = 1.0;
        gsl_matrix_set(design.get(), i, 0, power);
        for (size_t j = 1; j < cols; ++j) {
            power *= x[i];
            gsl_matrix_set(design.get(), i, j, power);
        }
        gsl_vector_set(observations.get(), i, y[i]);
    }
    double chisq = 0.0;
    // chisq receives the residual sum of squares, used below for R2 in the same way as the
    // nonlinear fits.
    if (gsl_multifit_linear(design.get(), observations.get(), c.get(), covariance.get(), &chisq,
                            work.get()) != GSL_SUCCESS)
        return;
    for (size_t j = 0; j < cols; ++j) coef[j] = gsl_vector_get(c.get(), j);
    *R2 = 1.0 - chisq / ((n - 1) * statVariance(y, n));
}

void logFit(const double* x, const double* y, int n, double* c0, double* c1, double* R2)
{
    nonlinearFit(x, y, n, c0, c1, R2, logModelResiduals, logModelJacobian);
}

void powerFit(const double* x, const double* y, int n, double* c0, double* c1, double* R2)
{
    nonlinearFit(x, y, n, c0, c1, R2, powerModelResiduals, powerModelJacobian);
}

int logModelResiduals(const gsl_vector* c, void* params, gsl_vector* f)
{
    const FitPoints* points = static_cast<const FitPoints*>(params);
    const double c0 = gsl_vector_get(c, 0);
    const double c1 = gsl_vector_get(c, 1);
    for (int i = 0; i < points->n; ++i)
        gsl_vector_set(f, i, c0 * std::log(points->x[i]) + c1 - points->y[i]);
    return GSL_SUCCESS;
}

int logModelJacobian(const gsl_vector* /*c*/, void* params, gsl_matrix* J)
{
    const FitPoints* points = static_cast<const FitPoints*>(params);
    for (int i = 0; i < points->n; ++i) {
        // The model is linear in c0 and c1, so the Jacobian columns ln x and 1 do not depend on c.
        gsl_matrix_set(J, i, 0, std::log(points->x[i]));
        gsl_matrix_set(J, i, 1, 1.0);
    }
    return GSL_SUCCESS;
}

int powerModelResiduals(const gsl_vector* c, void* params, gsl_vector* f)
{
    const FitPoints* points = static_cast<const FitPoints*>(params);
    const double c0 = gsl_vector_get(c, 0);
    const double c1 = gsl_vector_get(c, 1);
    for (int i = 0; i < points->n; ++i)
        gsl_vector_set(f, i, c0 * std::pow(points->x[i], c1) - points->y[i]);
    return GSL_SUCCESS;
}

int powerModelJacobian(const gsl_vector* c, void* params, gsl_matrix* J)
{
    const FitPoints* points = static_cast<const FitPoints*>(params);
    const double c0 = gsl_vector_get(c, 0);
    const double c1 = gsl_vector_get(c, 1);
    for (int i = 0; i < points->n; ++i) {
        const double x = points->x[i];
        const double xc = std::pow(x, c1);
        // The derivative of c0*x^c1 with respect to c0 is x^c1; with respect to c1 it is
        // c0*x^c1*ln x.
        gsl_matrix_set(J, i, 0, xc);
        // x^c1 ln x tends to 0 as x -> 0 (c1 > 0); 0 * -inf would stall the solver.
        gsl_matrix_set(J, i, 1, x == 0.0 ? 0.0 : c0 * xc * std::log(x));
    }
    return GSL_SUCCESS;
}
