#include "MeasurementState.h"

#include <QLocale>

#include <cmath>

QString listSeparator;
int linearModel = 0;
double linearC0 = 1.0;
double linearC1 = 0.0;
QString versionText = QStringLiteral("v20180717");

bool systemListSeparator(QString* separator)
{
    // Desktop platforms pair a decimal comma with ";" so that numbers and
    // fields stay apart; every other locale separates with ",".
    const QString decimal = QLocale::system().decimalPoint();
    const QString candidate =
        decimal == QLatin1String(",") ? QStringLiteral(";") : QStringLiteral(",");
    // The separator must fit a 4-byte buffer with its terminating zero.
    const int bytes = candidate.toUtf8().size();
    if (bytes < 1 || bytes > 3) return false;
    if (separator) *separator = candidate;
    return true;
}

void initListSeparator()
{
    QString separator;
    listSeparator = systemListSeparator(&separator) ? separator : QStringLiteral("\t");
}

void setLinearModel(int model, double c0, double c1)
{
    linearModel = model;
    linearC0 = c0;
    linearC1 = c1;
}

void resetLinearModel()
{
    setLinearModel(0, 1.0, 0.0);
}

QString formatNumber(double value)
{
    if (std::isnan(value)) return QStringLiteral("nan");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    if (value == 0.0) return QStringLiteral("0");  // negative zero too

    // Qt's own 'g' writer on the plain "%1" (locale-free, six significant
    // digits, exact ties rounded away from zero), with the exponent's
    // padding to two digits removed: "2e+06" becomes "2e+6".
    QString text = QStringLiteral("%1").arg(value, 0, 'g', -1, QLatin1Char(' '));
    const int e = text.indexOf(QLatin1Char('e'));
    if (e >= 0) {
        int digits = e + 2;  // past the exponent's sign
        while (digits < text.size() - 1 && text.at(digits) == QLatin1Char('0'))
            text.remove(digits, 1);
    }
    return text;
}

QString formatInteger(qlonglong value)
{
    return QString::number(value);
}

QString resultLine(const QStringList& fields, int fieldCount)
{
    QString line;
    for (const QString& field : fields) line += field + listSeparator;
    for (int i = fields.size(); i < fieldCount; ++i) line += listSeparator;
    return line;
}
