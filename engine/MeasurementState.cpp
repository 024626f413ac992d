#include "MeasurementState.h"

#include <QLocale>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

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
    const QString candidate = decimal == QLatin1String(",") ? QStringLiteral(";")
                                                             : QStringLiteral(",");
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

void resetLinearModel()
{
    linearModel = 0;
    linearC0 = 1.0;
    linearC1 = 0.0;
}

QString formatNumber(double value)
{
    if (std::isnan(value)) return QStringLiteral("nan");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    if (value == 0.0) return QStringLiteral("0");  // negative zero too

    // Six significant digits, correctly rounded and locale-free: "d.ddddde[+-]x".
    char buffer[64];
    const std::to_chars_result written = std::to_chars(
        buffer, buffer + sizeof(buffer), value, std::chars_format::scientific, 5);
    const std::string text(buffer, written.ptr);

    const bool negative = text[0] == '-';
    const std::size_t start = negative ? 1 : 0;
    const std::size_t e = text.find('e');
    std::string digits;
    for (std::size_t i = start; i < e; ++i)
        if (text[i] != '.') digits += text[i];
    const int exponent = std::atoi(text.c_str() + e + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent > 5) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exponent < 0 ? "e-" : "e+";
        out += std::to_string(std::abs(exponent));
    } else if (exponent >= 0) {
        const std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= intDigits) {
            out += digits + std::string(intDigits - digits.size(), '0');
        } else {
            out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
        }
    } else {
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return QString::fromLatin1(out.c_str());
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
