/*
 * Tests the shared measurement formatting and state: formatNumber and formatInteger, resultLine
 * padding with the list separator, how the separator is derived from the system locale, and the
 * linear model globals with their reset. The whole case runs under a German locale with a decimal
 * comma, set in initTestCase and undone in cleanupTestCase. A number printed with a comma would
 * therefore show that the formatting took the process locale. The locale test re-runs this
 * executable as a child process for each data row.
 */
#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

#include <clocale>
#include <cmath>
#include <limits>

#include "MeasurementState.h"
#include "MeasurementStateGuard.h"

class TestMeasurementState : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void formatsNumbers_data();
    void formatsNumbers();
    void formatsIntegers();
    void resultLinesEndEveryFieldWithTheSeparator_data();
    void resultLinesEndEveryFieldWithTheSeparator();
    void separatorFollowsTheLocale_data();
    void separatorFollowsTheLocale();
    void initialModelIsTheIdentityAndResetRestoresIt();
};

// Numbers must not follow the process locale: run under a decimal comma.
void TestMeasurementState::initTestCase()
{
    // Fails the case at once if the locale is missing, since every later number check would then
    // prove nothing about a decimal comma.
    QVERIFY2(std::setlocale(LC_ALL, "de_DE.UTF-8"),
             "locale de_DE.UTF-8 is not installed (scripts/install-deps generates it)");
    // Both the C library locale and Qt's default locale are switched, which covers printf-style
    // and QLocale-based formatting.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

void TestMeasurementState::cleanupTestCase()
{
    std::setlocale(LC_ALL, "C");
    QLocale::setDefault(QLocale::c());
}

void TestMeasurementState::formatsNumbers_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    const double inf = std::numeric_limits<double>::infinity();

    // The expected strings use six significant digits with %g-style switching: exponent form below
    // 1e-4 and from 1e6 up, trailing zeros dropped, and exponents without the zero padding printf
    // would add (2e+6, not 2e+06).
    QTest::newRow("one third") << 1.0 / 3.0 << "0.333333";
    QTest::newRow("two million, unpadded exponent") << 2e6 << "2e+6";
    QTest::newRow("1.5e-5, unpadded exponent") << 1.5e-5 << "1.5e-5";
    QTest::newRow("1e-5") << 1e-5 << "1e-5";
    QTest::newRow("0.0001 stays plain") << 0.0001 << "0.0001";
    QTest::newRow("0.000123457 stays plain") << 1.234567e-4 << "0.000123457";
    QTest::newRow("rounded to six digits") << 0.1234567 << "0.123457";
    // Rounded to six significant digits, 999999.7 becomes 1000000, which has seven integer digits
    // and so crosses into exponent form.
    QTest::newRow("999999.7 rounds up into exponent form") << 999999.7 << "1e+6";
    QTest::newRow("999999.4 stays plain") << 999999.4 << "999999";
    QTest::newRow("100000 stays plain") << 100000.0 << "100000";
    // The signs of zero and NaN are both dropped, while infinities keep theirs.
    QTest::newRow("negative zero") << -0.0 << "0";
    QTest::newRow("zero") << 0.0 << "0";
    QTest::newRow("nan") << double(NAN) << "nan";
    QTest::newRow("negative nan has no sign") << -double(NAN) << "nan";
    QTest::newRow("inf") << inf << "inf";
    QTest::newRow("-inf") << -inf << "-inf";
    QTest::newRow("integer") << 42.0 << "42";
    QTest::newRow("one half") << 0.5 << "0.5";
    QTest::newRow("negative") << -123.456 << "-123.456";
    QTest::newRow("negative exponent form") << -2.5e-7 << "-2.5e-7";
    QTest::newRow("1.23457e+6") << 1234567.0 << "1.23457e+6";
    QTest::newRow("1e+100") << 1e100 << "1e+100";
    QTest::newRow("2.5e-7") << 2.5e-7 << "2.5e-7";
    // The denormal prints its exact binary value to six digits, not the decimal literal it was
    // written as.
    QTest::newRow("smallest denormal") << 5e-324 << "4.94066e-324";
    // Exact ties round away from zero, as Qt's writer does (not to even).
    QTest::newRow("tie 1000.125 rounds up") << 1000.125 << "1000.13";
    QTest::newRow("tie 123456.5 rounds up") << 123456.5 << "123457";
    QTest::newRow("tie -7904.125 rounds away from zero") << -7904.125 << "-7904.13";
    QTest::newRow("tie 1234565 rounds up in exponent form") << 1234565.0 << "1.23457e+6";
}

void TestMeasurementState::formatsNumbers()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(formatNumber(value), text);
}

void TestMeasurementState::formatsIntegers()
{
    QCOMPARE(formatInteger(0), QString("0"));
    QCOMPARE(formatInteger(-17), QString("-17"));
    QCOMPARE(formatInteger(1234567890123LL), QString("1234567890123"));
}

void TestMeasurementState::resultLinesEndEveryFieldWithTheSeparator_data()
{
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("line");

    // count is the number of separators in the line. Each field is followed by the separator, and
    // missing fields up to count are empty, so LDA with count 5 yields five separators.
    QTest::newRow("title line with ;") << ";" << QStringList{"LDA"} << 5 << "LDA;;;;;";
    QTest::newRow("title line with ,") << "," << QStringList{"LDA"} << 5 << "LDA,,,,,";
    QTest::newRow("name and value, decimal point stays .")
        << "," << QStringList{"kVp", formatNumber(28.5)} << 4 << "kVp,28.5,,,";
    QTest::newRow("closing line") << ";" << QStringList{} << 4 << ";;;;";
    QTest::newRow("full header") << ";" << QStringList{"a", "b", "c"} << 3 << "a;b;c;";
    // An empty field in the list keeps its place rather than being skipped.
    QTest::newRow("empty field inside") << ";" << QStringList{"a", "", "c"} << 4 << "a;;c;;";
    QTest::newRow("tab separator") << "\t" << QStringList{"x"} << 2 << "x\t\t";
}

void TestMeasurementState::resultLinesEndEveryFieldWithTheSeparator()
{
    QFETCH(QString, separator);
    QFETCH(QStringList, fields);
    QFETCH(int, count);
    QFETCH(QString, line);
    const fixture::MeasurementStateGuard state(separator);
    QCOMPARE(resultLine(fields, count), line);
}

void TestMeasurementState::separatorFollowsTheLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("separator");
    QTest::newRow("decimal comma gives ;") << "de_DE.UTF-8"
                                           << ";";
    QTest::newRow("decimal point gives ,") << "C"
                                           << ",";
}

// Qt reads the system locale once per process, so each locale runs this
// test in a child process, which checks the separator it is told to expect.
void TestMeasurementState::separatorFollowsTheLocale()
{
    QFETCH(QString, locale);
    QFETCH(QString, separator);

    // A non-empty variable means this process is the child started by the parent branch below.
    const QByteArray expected = qgetenv("TOVASI_EXPECTED_SEPARATOR");
    if (!expected.isEmpty()) {
        const fixture::MeasurementStateGuard state;
        QString found;
        // systemListSeparator must succeed and agree with the locale rule. initListSeparator must
        // then store the same value in the global listSeparator.
        QVERIFY(systemListSeparator(&found));
        QCOMPARE(found, QString::fromUtf8(expected));
        initListSeparator();
        QCOMPARE(listSeparator, found);
        return;
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // LC_ALL overrides the other locale variables, so the child's system locale is exactly the one
    // for this data row.
    env.insert("LC_ALL", locale);
    env.insert("TOVASI_EXPECTED_SEPARATOR", separator);
    child.setProcessEnvironment(env);
    // QtTest accepts function:tag as an argument, so the child runs only this function and this
    // one data row.
    child.start(QCoreApplication::applicationFilePath(),
                {QString("separatorFollowsTheLocale:%1").arg(QTest::currentDataTag())});
    // A child that hangs fails after 30 seconds. On a non-zero exit, the child's standard output,
    // which holds its own test report, becomes the failure message.
    QVERIFY(child.waitForFinished(30000));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             child.readAllStandardOutput().constData());
}

void TestMeasurementState::initialModelIsTheIdentityAndResetRestoresIt()
{
    // Checked before the guard exists: the model starts as the identity, c0 = 1 and c1 = 0, and
    // resetLinearModel must bring back exactly these values.
    QCOMPARE(versionText, QString("v20180717"));
    QCOMPARE(linearModel, 0);
    QCOMPARE(linearC0, 1.0);
    QCOMPARE(linearC1, 0.0);
    const fixture::MeasurementStateGuard state;
    // The model number comes first, then c0 and c1.
    setLinearModel(2, 60.0, 0.8);
    QCOMPARE(linearModel, 2);
    QCOMPARE(linearC0, 60.0);
    QCOMPARE(linearC1, 0.8);
    resetLinearModel();
    QCOMPARE(linearModel, 0);
    QCOMPARE(linearC0, 1.0);
    QCOMPARE(linearC1, 0.0);
}

QTEST_GUILESS_MAIN(TestMeasurementState)
#include "tst_measurementstate.moc"
