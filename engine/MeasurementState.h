#pragma once

#include <QString>
#include <QStringList>

// Process-wide measurement state, used on the GUI thread only.

// Field separator of every result line and of the CSV export.
extern QString listSeparator;
// Pixel value as a function of entrance dose x (uGy):
// 0 linear c0*x + c1, 1 logarithmic c0*ln(x) + c1, 2 power c0*x^c1.
extern int linearModel;
extern double linearC0;
extern double linearC1;
// Shown in the main window's title.
extern QString versionText;

// Sets listSeparator from the user's locale, a tab when it cannot be had.
void initListSeparator();

// The platform query behind initListSeparator: the user's list separator
// (at most three bytes), or false when there is none.
bool systemListSeparator(QString* separator);

// The one writer of the linearization model: all three values change
// together.
void setLinearModel(int model, double c0, double c1);
// Puts the linearization model back to the identity (0, 1, 0).
void resetLinearModel();

// A double as a result field: six significant digits, '.', unpadded
// exponent outside 1e-4..1e+5 ("2e+6", "1.5e-5"), "nan", "inf", "-inf".
QString formatNumber(double value);
// An integer as a result field: plain decimal.
QString formatInteger(qlonglong value);

// Index of a block's data row in the blocks that have one row (SDNR, local
// dense area): after the title line and the header line.
constexpr int kDataRow = 2;

// One result line of fieldCount fields: the given fields, then empty ones,
// each followed by listSeparator.
QString resultLine(const QStringList& fields, int fieldCount);
