/*
 * Tests the DICOM reading helpers: detecting a file by its marker, reading the first number of a
 * tag, falling back through several tags for pixel spacing and exposure, reading the window, and
 * cutting a rectangle of one frame out of 16-bit pixel data with readRoi. Most tests describe a
 * file as a DicomRecipe, and make writes it to a new numbered file in one temporary directory and
 * loads it back. Every test runs under the decimal-comma locale set in initTestCase and restored
 * in cleanupTestCase. Each matrix from readRoi is freed with freeMatrix, given its row count.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "DicomAccess.h"
#include "DicomFixture.h"
#include "Matrix.h"

using fixture::DicomRecipe;
using FilePtr = std::unique_ptr<DcmFileFormat>;

// Lets tag keys and transfer syntaxes be used as columns in the data tables below.
Q_DECLARE_METATYPE(DcmTagKey)
Q_DECLARE_METATYPE(fixture::Syntax)

class TestDicomAccess : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void isDicomFileLooksForTheMarkerAt128_data();
    void isDicomFileLooksForTheMarkerAt128();
    void isDicomFileOnMissingAndWrittenFiles();
    void tagReadersParseTheFirstValue_data();
    void tagReadersParseTheFirstValue();
    void tagDoubleSearchesSequencesTagIntDoesNot();
    void pixelSpacingFallsBack_data();
    void pixelSpacingFallsBack();
    void exposureFallsBack_data();
    void exposureFallsBack();
    void readWindowReportsBothAbsent_data();
    void readWindowReportsBothAbsent();

    void readRoiRescales_data();
    void readRoiRescales();
    void readRoiReadsWordsUnsigned();
    void readRoiTakesTheRectangleOfTheFrame_data();
    void readRoiTakesTheRectangleOfTheFrame();
    void readRoiRefusesWhatThePixelDataDoesNotHold_data();
    void readRoiRefusesWhatThePixelDataDoesNotHold();
    void readRoiKeepsRefusingAFileCutShort();

private:
    // Writes the recipe to the next numbered file and returns the loaded file, owned by the
    // caller; each caller checks the result with QVERIFY before using it.
    FilePtr make(const DicomRecipe& recipe);

    // One directory for the whole run; QTemporaryDir removes it and its files when the test object
    // is destroyed.
    QTemporaryDir dir;
    // Shared by make and the raw-bytes test so that each row of each data table gets a file name
    // of its own.
    int fileNumber = 0;
    // The locale in force before initTestCase, put back by cleanupTestCase.
    QByteArray savedLocale;
};

// The application object switches the process to the user's locale; run
// every reader under a decimal comma, where atof("0.085") gives 0.
void TestDicomAccess::initTestCase()
{
    QVERIFY(dir.isValid());
    // A null name only queries the current locale; the result is copied at once because the next
    // setlocale call may overwrite the string it points to.
    savedLocale = std::setlocale(LC_ALL, nullptr);
    // setlocale returns null for a locale that is not installed; failing here keeps the readers
    // from running under the default locale, where a decimal comma would never show up.
    QVERIFY2(std::setlocale(LC_ALL, "de_DE.UTF-8"),
             "locale de_DE.UTF-8 is not installed (scripts/install-deps generates it)");
    // Proves the comma is in force: atof stops at the '.', so a reader that parses with it would
    // read 0.085 as 0.
    QCOMPARE(std::atof("0.085"), 0.0);
}

void TestDicomAccess::cleanupTestCase()
{
    // Restores the locale so that it does not leak past this test object.
    std::setlocale(LC_ALL, savedLocale.constData());
}

FilePtr TestDicomAccess::make(const DicomRecipe& recipe)
{
    // The counter is raised before use, so the first file is f1.dcm.
    const QString path = dir.filePath(QString("f%1.dcm").arg(++fileNumber));
    return FilePtr(fixture::writeAndLoad(recipe, path));
}

void TestDicomAccess::isDicomFileLooksForTheMarkerAt128_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("dicom");
    // 128 zero bytes, so a marker appended here fills bytes 128 to 131.
    const QByteArray preamble(128, '\0');
    QTest::newRow("marker at 128") << preamble + "DICM" << true;
    QTest::newRow("marker at 128, more follows") << preamble + "DICM" + QByteArray(50, 'x') << true;
    // The file ends one byte before the marker would be complete, so the check has to fail on a
    // short read rather than match the three bytes it has.
    QTest::newRow("131 bytes") << preamble + "DIC" << false;
    QTest::newRow("empty file") << QByteArray() << false;
    // The marker counts only at offset 128; the file is not searched for it.
    QTest::newRow("marker at 0") << "DICM" + QByteArray(200, '\0') << false;
    QTest::newRow("marker at 129") << preamble + "\0DICM" << false;
    // The marker comparison is case-sensitive.
    QTest::newRow("lower case marker") << preamble + "dicm" << false;
}

void TestDicomAccess::isDicomFileLooksForTheMarkerAt128()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, dicom);
    const QString path = dir.filePath(QString("raw%1").arg(++fileNumber));
    QVERIFY(fixture::writeBytes(path, bytes));
    QCOMPARE(isDicomFile(path), dicom);
}

void TestDicomAccess::isDicomFileOnMissingAndWrittenFiles()
{
    // A missing path and a directory both read as not DICOM, without an error.
    QVERIFY(!isDicomFile(dir.filePath("missing.dcm")));
    QVERIFY(!isDicomFile(dir.path()));
    const QString path = dir.filePath("written.dcm");
    // A default recipe writes a complete file, which gives a positive case next to the negative
    // ones.
    QVERIFY(fixture::write(DicomRecipe(), path));
    QVERIFY(isDicomFile(path));
    QVERIFY(isRegularFile(path));
    QVERIFY(!isRegularFile(dir.path()));
    QVERIFY(!isRegularFile(dir.filePath("missing.dcm")));
    // A FIFO once held the caller in open() until a writer came.
    const QString fifo = dir.filePath("pipe.dcm");
    QVERIFY(mkfifo(fifo.toLocal8Bit().constData(), 0600) == 0);
    QVERIFY(!isDicomFile(fifo));
    QVERIFY(!isRegularFile(fifo));
    // A character device is not a regular file and holds no marker.
    QVERIFY(!isDicomFile("/dev/null"));
}

void TestDicomAccess::tagReadersParseTheFirstValue_data()
{
    QTest::addColumn<DcmTagKey>("tag");
    QTest::addColumn<QString>("text");  // empty: attribute absent
    QTest::addColumn<double>("asDouble");
    QTest::addColumn<int>("asInt");
    // Absence reads as NaN from tagDouble but as 0 from tagInt, so the two columns differ in the
    // last row.
    const double nan = NAN;

    QTest::newRow("kVp") << DcmTagKey(DCM_KVP) << "28" << 28.0 << 28;
    // tagInt takes the integer part: "0.85" gives 0, "-10.5" gives -10 and "3.5mm" gives 3.
    QTest::newRow("entrance dose 0.85 mGy")
        << DcmTagKey(DCM_EntranceDoseInmGy) << "0.85" << 0.85 << 0;
    // A backslash separates the values of a multi-valued attribute; only the first, 0.085, is
    // read.
    QTest::newRow("first of two values")
        << DcmTagKey(DCM_PixelSpacing) << "0.085\\0.07" << 0.085 << 0;
    QTest::newRow("instance number") << DcmTagKey(DCM_InstanceNumber) << "12" << 12.0 << 12;
    QTest::newRow("negative") << DcmTagKey(DCM_RescaleIntercept) << "-10.5" << -10.5 << -10;
    // A free-text attribute carries strings that are not numbers; the readers take the leading
    // number and skip leading blanks.
    QTest::newRow("numeric prefix of a text")
        << DcmTagKey(DCM_StudyDescription) << "3.5mm" << 3.5 << 3;
    QTest::newRow("leading blanks") << DcmTagKey(DCM_StudyDescription) << "  7.25" << 7.25 << 7;
    // Text without any number reads as 0 from both readers; NaN is kept for a missing attribute.
    QTest::newRow("no number reads as 0") << DcmTagKey(DCM_StudyDescription) << "abc" << 0.0 << 0;
    QTest::newRow("absent") << DcmTagKey(DCM_KVP) << "" << nan << 0;
}

void TestDicomAccess::tagReadersParseTheFirstValue()
{
    QFETCH(DcmTagKey, tag);
    QFETCH(QString, text);
    QFETCH(double, asDouble);
    QFETCH(int, asInt);
    DicomRecipe recipe;
    // An empty column means the attribute is left out altogether, not written as an empty value.
    if (!text.isEmpty()) recipe.set(tag, text);
    FilePtr file = make(recipe);
    QVERIFY(file);
    const double value = tagDouble(file.get(), tag);
    // NaN never equals itself, so a missing value is checked with isnan instead of a comparison.
    if (std::isnan(asDouble))
        QVERIFY(std::isnan(value));
    else
        QCOMPARE(value, asDouble);
    QCOMPARE(tagInt(file.get(), tag), asInt);
}

void TestDicomAccess::tagDoubleSearchesSequencesTagIntDoesNot()
{
    DicomRecipe recipe;
    // Both values go into item 0 of a sequence, so neither appears at the top level of the
    // dataset.
    recipe.setInSequence(DCM_SharedFunctionalGroupsSequence, 0, DCM_InstanceNumber, "9");
    recipe.setInSequence(DCM_SharedFunctionalGroupsSequence, 0, DCM_KVP, "31");
    FilePtr file = make(recipe);
    QVERIFY(file);
    // tagDouble finds values nested in sequence items, while tagInt reads only the top level and
    // returns 0 there, as it does for a missing attribute.
    QCOMPARE(tagDouble(file.get(), DCM_KVP), 31.0);
    QCOMPARE(tagDouble(file.get(), DCM_InstanceNumber), 9.0);
    QCOMPARE(tagInt(file.get(), DCM_InstanceNumber), 0);
}

void TestDicomAccess::pixelSpacingFallsBack_data()
{
    QTest::addColumn<QString>("pixel");
    QTest::addColumn<QString>("imager");
    QTest::addColumn<QString>("detector");
    QTest::addColumn<double>("spacing");

    // Pixel Spacing comes before Imager Pixel Spacing, which comes before Detector Element
    // Spacing; each later row leaves out the preferred tag to expose the next one.
    QTest::newRow("pixel spacing first") << "0.085\\0.085"
                                         << "0.1\\0.1"
                                         << "0.07\\0.07" << 0.085;
    QTest::newRow("imager spacing second") << ""
                                           << "0.1\\0.1"
                                           << "0.07\\0.07" << 0.1;
    QTest::newRow("detector spacing third") << ""
                                            << ""
                                            << "0.07\\0.07" << 0.07;
    QTest::newRow("none") << ""
                          << ""
                          << "" << double(NAN);
}

void TestDicomAccess::pixelSpacingFallsBack()
{
    QFETCH(QString, pixel);
    QFETCH(QString, imager);
    QFETCH(QString, detector);
    QFETCH(double, spacing);
    DicomRecipe recipe;
    if (!pixel.isEmpty()) recipe.set(DCM_PixelSpacing, pixel);
    if (!imager.isEmpty()) recipe.set(DCM_ImagerPixelSpacing, imager);
    if (!detector.isEmpty()) recipe.set(DCM_DetectorElementSpacing, detector);
    FilePtr file = make(recipe);
    QVERIFY(file);
    const double value = readPixelSpacing(file.get());
    if (std::isnan(spacing))
        QVERIFY(std::isnan(value));
    else
        QCOMPARE(value, spacing);
}

void TestDicomAccess::exposureFallsBack_data()
{
    QTest::addColumn<QString>("inMas");
    QTest::addColumn<QString>("exposure");
    QTest::addColumn<QString>("timeMs");
    QTest::addColumn<QString>("currentMa");
    QTest::addColumn<QString>("inUas");
    QTest::addColumn<double>("mas");

    // Order: Exposure in mAs, then Exposure, then time times current over 1000 (500 ms × 100 mA
    // gives 50 mAs), then Exposure in µAs over 1000 (500 gives 0.5). An exposure time without a
    // tube current is skipped, not used alone.
    QTest::newRow("exposure in mAs first") << "63.5"
                                           << "40"
                                           << "500"
                                           << "100"
                                           << "500" << 63.5;
    QTest::newRow("exposure second") << ""
                                     << "40"
                                     << "500"
                                     << "100"
                                     << "500" << 40.0;
    QTest::newRow("time times current third") << ""
                                              << ""
                                              << "500"
                                              << "100"
                                              << "500" << 50.0;
    QTest::newRow("time without current: uAs") << ""
                                               << ""
                                               << "500"
                                               << ""
                                               << "500" << 0.5;
    QTest::newRow("only uAs") << ""
                              << ""
                              << ""
                              << ""
                              << "500" << 0.5;
    QTest::newRow("none") << ""
                          << ""
                          << ""
                          << ""
                          << "" << double(NAN);
}

void TestDicomAccess::exposureFallsBack()
{
    QFETCH(QString, inMas);
    QFETCH(QString, exposure);
    QFETCH(QString, timeMs);
    QFETCH(QString, currentMa);
    QFETCH(QString, inUas);
    QFETCH(double, mas);
    DicomRecipe recipe;
    if (!inMas.isEmpty()) recipe.set(DCM_ExposureInmAs, inMas);
    if (!exposure.isEmpty()) recipe.set(DCM_Exposure, exposure);
    if (!timeMs.isEmpty()) recipe.set(DCM_ExposureTime, timeMs);
    if (!currentMa.isEmpty()) recipe.set(DCM_XRayTubeCurrent, currentMa);
    if (!inUas.isEmpty()) recipe.set(DCM_ExposureInuAs, inUas);
    FilePtr file = make(recipe);
    QVERIFY(file);
    const double value = readExposureMas(file.get());
    if (std::isnan(mas))
        QVERIFY(std::isnan(value));
    else
        QCOMPARE(value, mas);
}

void TestDicomAccess::readWindowReportsBothAbsent_data()
{
    QTest::addColumn<QString>("centre");
    QTest::addColumn<QString>("width");
    QTest::addColumn<bool>("bothAbsent");

    QTest::newRow("both present") << "2000"
                                  << "400" << false;
    QTest::newRow("centre only") << "2000"
                                 << "" << false;
    QTest::newRow("width only") << ""
                                << "400" << false;
    QTest::newRow("both absent") << ""
                                 << "" << true;
}

void TestDicomAccess::readWindowReportsBothAbsent()
{
    QFETCH(QString, centre);
    QFETCH(QString, width);
    QFETCH(bool, bothAbsent);
    DicomRecipe recipe;
    if (!centre.isEmpty()) recipe.set(DCM_WindowCenter, centre);
    if (!width.isEmpty()) recipe.set(DCM_WindowWidth, width);
    FilePtr file = make(recipe);
    QVERIFY(file);
    // Both start at 0, so any NaN seen later must have come from readWindow.
    double w = 0.0;
    double c = 0.0;
    // readWindow takes width before centre and returns true only when both attributes are missing;
    // each missing one is set to NaN and each present one is parsed.
    QCOMPARE(readWindow(file.get(), w, c), bothAbsent);
    if (centre.isEmpty())
        QVERIFY(std::isnan(c));
    else
        QCOMPARE(c, centre.toDouble());
    if (width.isEmpty())
        QVERIFY(std::isnan(w));
    else
        QCOMPARE(w, width.toDouble());
}

void TestDicomAccess::readRoiRescales_data()
{
    QTest::addColumn<QString>("slope");
    QTest::addColumn<QString>("intercept");
    QTest::addColumn<double>("value");

    // The value is stored pixel × slope + intercept, so 100 × 2 − 10 gives 190; a missing slope
    // counts as 1 and a missing intercept as 0.
    QTest::newRow("slope 2, intercept -10") << "2"
                                            << "-10" << 190.0;
    QTest::newRow("slope without intercept") << "2"
                                             << "" << 100.0;
    QTest::newRow("intercept without slope") << ""
                                             << "-10" << 100.0;
    QTest::newRow("neither") << ""
                             << "" << 100.0;
    // 100 × 0.5 + 0.25 gives 50.25; parsing with the locale would read both numbers as 0 and give
    // 0.
    QTest::newRow("fractional slope, decimal comma locale") << "0.5"
                                                            << "0.25" << 50.25;
}

void TestDicomAccess::readRoiRescales()
{
    QFETCH(QString, slope);
    QFETCH(QString, intercept);
    QFETCH(double, value);
    DicomRecipe recipe;
    // Every pixel of every frame stores 100.
    recipe.pixel = [](int, int, int) -> quint16 { return 100; };
    if (!slope.isEmpty()) recipe.set(DCM_RescaleSlope, slope);
    if (!intercept.isEmpty()) recipe.set(DCM_RescaleIntercept, intercept);
    FilePtr file = make(recipe);
    QVERIFY(file);
    // Both corners of a QRect built from two points are inside it, so columns 1 to 3 and rows 2 to
    // 4 give a 3 × 3 matrix indexed [row][column].
    double** m =
        readRoi(file.get(), 0, recipe.rows, recipe.columns, QRect(QPoint(1, 2), QPoint(3, 4)));
    QVERIFY(m);
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 3; ++j) QCOMPARE(m[r][j], value);
    freeMatrix(m, 3);
}

void TestDicomAccess::readRoiReadsWordsUnsigned()
{
    DicomRecipe recipe;
    // The recipe declares the pixels signed, yet 65535 has to come back as 65535 and not as -1,
    // because readRoi reads each stored word as unsigned.
    recipe.pixelRepresentation = 1;
    recipe.pixel = [](int, int, int) -> quint16 { return 65535; };
    FilePtr file = make(recipe);
    QVERIFY(file);
    double** m = readRoi(file.get(), 0, recipe.rows, recipe.columns, QRect(0, 0, 1, 1));
    QVERIFY(m);
    QCOMPARE(m[0][0], 65535.0);
    freeMatrix(m, 1);
}

void TestDicomAccess::readRoiTakesTheRectangleOfTheFrame_data()
{
    QTest::addColumn<fixture::Syntax>("syntax");
    QTest::addColumn<int>("frame");
    QTest::newRow("frame 0") << fixture::Syntax::ExplicitLittle << 0;
    QTest::newRow("frame 1") << fixture::Syntax::ExplicitLittle << 1;
    QTest::newRow("last frame") << fixture::Syntax::ExplicitLittle << 2;
    QTest::newRow("implicit VR, frame 2") << fixture::Syntax::ImplicitLittle << 2;
    // RLE pixel data is compressed in the file, so this row checks frame offsets after decoding as
    // well as in the uncompressed syntaxes.
    QTest::newRow("RLE decoded on load, frame 1") << fixture::Syntax::Rle << 1;
}

void TestDicomAccess::readRoiTakesTheRectangleOfTheFrame()
{
    QFETCH(fixture::Syntax, syntax);
    QFETCH(int, frame);
    DicomRecipe recipe;
    recipe.rows = 10;
    recipe.columns = 12;
    recipe.frames = 3;
    recipe.syntax = syntax;
    // Each value encodes its own position: frame 1, row 5, column 8 stores 10508. With at most 10
    // rows and 12 columns the largest, 20911, fits in 16 bits.
    recipe.pixel = [](int f, int r, int c) { return quint16(f * 10000 + r * 100 + c); };
    FilePtr file = make(recipe);
    QVERIFY(file);
    // 5 columns by 3 rows, from column 6 and row 4.
    double** m = readRoi(file.get(), frame, recipe.rows, recipe.columns, QRect(6, 4, 5, 3));
    QVERIFY(m);
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 5; ++j)
            QCOMPARE(m[r][j], double(frame * 10000 + (4 + r) * 100 + 6 + j));
    freeMatrix(m, 3);
}

void TestDicomAccess::readRoiRefusesWhatThePixelDataDoesNotHold_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<bool>("withPixelData");
    QTest::addColumn<bool>("emptyPixelData");
    QTest::addColumn<int>("frame");
    QTest::addColumn<int>("rows");  // the size the caller believes in
    QTest::addColumn<int>("columns");
    QTest::addColumn<QRect>("roi");
    QTest::addColumn<bool>("read");

    // Inclusive corners (0, 0) and (7, 7) cover the whole 8 × 8 image the caller claims.
    const QRect inside(QPoint(0, 0), QPoint(7, 7));
    QTest::newRow("whole image of the last frame")
        << 16 << true << false << 1 << 8 << 8 << inside << true;
    // A right edge at 8 is one past the last column, 7, of an 8-column image.
    QTest::newRow("right at the column count")
        << 16 << true << false << 0 << 8 << 8 << QRect(QPoint(4, 0), QPoint(8, 2)) << false;
    QTest::newRow("bottom at the row count")
        << 16 << true << false << 0 << 8 << 8 << QRect(QPoint(0, 4), QPoint(2, 8)) << false;
    QTest::newRow("left below 0") << 16 << true << false << 0 << 8 << 8
                                  << QRect(QPoint(-1, 0), QPoint(2, 2)) << false;
    QTest::newRow("top below 0") << 16 << true << false << 0 << 8 << 8
                                 << QRect(QPoint(0, -1), QPoint(2, 2)) << false;
    QTest::newRow("left beyond right")
        << 16 << true << false << 0 << 8 << 8 << QRect(QPoint(5, 0), QPoint(3, 2)) << false;
    QTest::newRow("top beyond bottom")
        << 16 << true << false << 0 << 8 << 8 << QRect(QPoint(0, 5), QPoint(2, 3)) << false;
    QTest::newRow("negative frame") << 16 << true << false << -1 << 8 << 8 << inside << false;
    QTest::newRow("frame past the data") << 16 << true << false << 2 << 8 << 8 << inside << false;
    // The largest int as a frame number: working out where that frame starts must not wrap around
    // into a valid offset.
    QTest::newRow("huge frame, no overflow")
        << 16 << true << false << 2147483647 << 8 << 8 << inside << false;
    // A caller claiming 9 rows asks for more of the last frame than the pixel data holds.
    QTest::newRow("image larger than the data")
        << 16 << true << false << 1 << 9 << 8 << inside << false;
    // Only 16-bit words are read; 8-bit data is refused, not reinterpreted.
    QTest::newRow("8-bit pixel data") << 8 << true << false << 0 << 8 << 8 << inside << false;
    // A missing Pixel Data attribute and an empty one are both refused.
    QTest::newRow("no pixel data") << 16 << false << false << 0 << 8 << 8 << inside << false;
    QTest::newRow("empty pixel data") << 16 << true << true << 0 << 8 << 8 << inside << false;
}

void TestDicomAccess::readRoiRefusesWhatThePixelDataDoesNotHold()
{
    QFETCH(int, bits);
    QFETCH(bool, withPixelData);
    QFETCH(bool, emptyPixelData);
    QFETCH(int, frame);
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(QRect, roi);
    QFETCH(bool, read);
    DicomRecipe recipe;
    recipe.frames = 2;
    recipe.bitsAllocated = bits;
    recipe.bitsStored = bits;
    recipe.withPixelData = withPixelData;
    recipe.emptyPixelData = emptyPixelData;
    recipe.pixel = [](int, int, int) -> quint16 { return 7; };
    // A study never holds a file without a Pixel Data value; readRoi still
    // refuses one, built in memory.
    FilePtr file(withPixelData && !emptyPixelData ? make(recipe) : FilePtr(fixture::build(recipe)));
    QVERIFY(file);
    double** m = readRoi(file.get(), frame, rows, columns, roi);
    QCOMPARE(m != nullptr, read);
    if (m) {
        // Reading the bottom-right element shows the matrix has roi.height() rows of roi.width()
        // values filled from the data.
        QCOMPARE(m[roi.height() - 1][roi.width() - 1], 7.0);
        freeMatrix(m, roi.height());
    }
}

// Regression: after one failed read of a file cut short, the half-read pixel
// data was handed out as zeros on the next read.
void TestDicomAccess::readRoiKeepsRefusingAFileCutShort()
{
    DicomRecipe recipe;
    recipe.rows = 64;
    recipe.columns = 64;
    recipe.pixel = [](int, int, int) -> quint16 { return 7; };
    const QString path = dir.filePath("cut-short.dcm");
    QVERIFY(fixture::write(recipe, path));
    // Opened as DCMTK opens it, with the pixel data left in the file (a study
    // holds every value in memory; readRoi does not rely on that).
    std::unique_ptr<DcmFileFormat> file(new DcmFileFormat);
    // A max read length of 4096 keeps any larger value, such as the 64 × 64 × 2 = 8192-byte pixel
    // data, in the file until it is first used.
    QVERIFY(file->loadFile(path.toLocal8Bit().constData(), EXS_Unknown, EGL_noChange, 4096).good());
    // Cuts the file to 4000 bytes, so the pixel data left on disk can no longer be read.
    QVERIFY(QFile::resize(path, 4000));
    // Three attempts, so that the second and third reads meet whatever state the first failed load
    // left behind.
    for (int attempt = 0; attempt < 3; ++attempt) {
        double** m = readRoi(file.get(), 0, 64, 64, QRect(0, 0, 64, 64));
        QVERIFY2(!m, qPrintable(QString("read %1 gave a matrix").arg(attempt + 1)));
    }
}

// Runs under a QCoreApplication, since these tests need no windows.
QTEST_GUILESS_MAIN(TestDicomAccess)
#include "tst_dicomaccess.moc"
