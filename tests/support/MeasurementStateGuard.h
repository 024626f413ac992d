#pragma once

#include <QString>

#include "MeasurementState.h"

namespace fixture {

// Keeps the list separator and the linearization model as they were when
// the guard was made and puts them back when it goes out of scope, also
// when a failed check leaves the test early. Header-only: the tests that
// use it link the engine.
class MeasurementStateGuard {
public:
    MeasurementStateGuard()
        : separator(listSeparator), model(linearModel), c0(linearC0), c1(linearC1)
    {
    }
    // Also sets the separator for the guard's lifetime.
    explicit MeasurementStateGuard(const QString& separatorInForce) : MeasurementStateGuard()
    {
        listSeparator = separatorInForce;
    }
    ~MeasurementStateGuard()
    {
        listSeparator = separator;
        setLinearModel(model, c0, c1);
    }
    MeasurementStateGuard(const MeasurementStateGuard&) = delete;
    MeasurementStateGuard& operator=(const MeasurementStateGuard&) = delete;

private:
    const QString separator;
    const int model;
    const double c0;
    const double c1;
};

}  // namespace fixture
