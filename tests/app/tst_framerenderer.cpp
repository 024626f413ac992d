#include <QPainter>
#include <QPixmap>
#include <QTemporaryDir>
#include <QtTest>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <cmath>
#include <memory>
#include <vector>

#include "DicomFixture.h"
#include "FrameRenderer.h"

Q_DECLARE_METATYPE(fixture::DicomRecipe)

namespace {

// Hashed values below 2^stored; with fewer bits stored than allocated, some
// samples also carry every bit above the stored ones, which must be ignored,
// over a stored value below 4: their unmasked value is the frame's largest
// while the stored one is not.
fixture::DicomRecipe hashed(int rows, int columns, int bits, int stored, int frames)
{
    fixture::DicomRecipe recipe;
    recipe.rows = rows;
    recipe.columns = columns;
    recipe.frames = frames;
    recipe.spacing(0.1);
    recipe.bitsAllocated = bits;
    recipe.bitsStored = stored;
    recipe.pixel = [bits, stored](int f, int r, int c) {
        quint32 h = quint32(r * 7919 + c * 104729 + f * 13) * 2654435761u;
        h ^= h >> 15;
        quint32 v = (quint32(r + c) * 23 + (h >> 8)) % (1u << stored);
        if (stored < bits && (h & 3) == 0)
            v = (v & 3) | (((1u << bits) - 1) & ~((1u << stored) - 1));
        return quint16(v);
    };
    return recipe;
}

// The picture as it always was: DCMTK's 8-bit output of the frame through
// the window, scaled by Qt to the zoomed height, with the ROI drawn on it.
QImage dcmtkPicture(DicomImage& reference, double centre, double width, double zoom,
                    const QRect& roi)
{
    const int columns = int(reference.getWidth());
    const int rows = int(reference.getHeight());
    std::vector<Uint8> bytes(size_t(rows) * size_t(columns));
    reference.setWindow(centre, width);
    if (!reference.getOutputData(bytes.data(), bytes.size(), 8, 0, 0)) return QImage();
    QImage indexed(bytes.data(), columns, rows, columns, QImage::Format_Indexed8);
    QPixmap full;
    full.convertFromImage(indexed, Qt::AutoColor);
    QPixmap expected = full.scaledToHeight(int(rows * zoom), Qt::FastTransformation);
    if (roi.isValid()) {
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QColor(Qt::green));
        painter.drawRect(roi);
    }
    return expected.toImage().convertToFormat(QImage::Format_RGB32);
}

// A lookup table of `entries` values of `bits` bits from 0 on, value(v) at v,
// as item 0 of `sequence`.
void putLut(DcmDataset* ds, const DcmTagKey& sequence, int entries, int bits,
            const std::function<int(int)>& value)
{
    DcmItem* item = nullptr;
    if (ds->findOrCreateSequenceItem(sequence, item, 0).bad() || !item) return;
    const Uint16 descriptor[3] = {Uint16(entries), 0, Uint16(bits)};
    std::vector<Uint16> data(static_cast<size_t>(entries));
    for (int v = 0; v < entries; ++v) data[size_t(v)] = Uint16(value(v));
    item->putAndInsertUint16Array(DCM_LUTDescriptor, descriptor, 3);
    item->putAndInsertUint16Array(DCM_LUTData, data.data(), unsigned(entries));
}

// DCMTK's image of one frame, opened as the viewer opens it.
std::unique_ptr<DicomImage> reference(DcmFileFormat* file, int frame)
{
    return std::unique_ptr<DicomImage>(new DicomImage(file, file->getDataset()->getCurrentXfer(),
                                                      CIF_UsePartialAccessToPixelData, frame, 1));
}

// Where the renderer, over frame `frame` of `file` that it has just loaded,
// differs from DCMTK's image of that frame: the frame's min/max and min/max
// window, then the picture over windows around that window and at the
// frame's extremes, at zooms from the smallest to the largest, whole and in
// part. Empty when it never does.
QString differenceFromDcmtk(FrameRenderer& renderer, DcmFileFormat* file, int frame)
{
    const std::unique_ptr<DicomImage> dcmtk = reference(file, frame);
    double min = 0;
    double max = 0;
    if (dcmtk->getStatus() != EIS_Normal || !dcmtk->getMinMaxValues(min, max, 0))
        return "DCMTK does not show the frame";
    if (renderer.seenMin() != min || renderer.seenMax() != max)
        return QString("min/max %1/%2, DCMTK's %3/%4")
            .arg(renderer.seenMin())
            .arg(renderer.seenMax())
            .arg(min)
            .arg(max);
    double centre = 0;
    double width = 0;
    dcmtk->setMinMaxWindow(0);
    dcmtk->getWindow(centre, width);
    double shownCentre = 0;
    double shownWidth = 0;
    if (!renderer.minMaxWindow(shownCentre, shownWidth) || shownCentre != centre ||
        shownWidth != width)
        return "min/max window";
    const QList<QPair<double, double>> windows{{centre, width},
                                               {centre - width / 5, width / 7.5},
                                               {min + 0.3, 0.5},
                                               {max + 100, 3 * width},
                                               {centre, 1.0}};
    const QList<double> zooms{std::pow(0.8, 10), 0.512, 0.8, 1.0, 1.25, 1.5625, 2.44140625};
    for (const auto& w : windows) {
        for (double zoom : zooms) {
            const QString where =
                QString("window %1/%2 at zoom %3").arg(w.first).arg(w.second).arg(zoom);
            const QRect roi = zoom == 1.25 ? QRect(3, 4, 10, 8) : QRect();
            renderer.renderFrame(w.first, w.second);
            renderer.setZoom(zoom);
            const QImage want = dcmtkPicture(*dcmtk, w.first, w.second, zoom, roi);
            if (renderer.shownSize() != want.size()) return where + ": size";
            if (renderer.renderPart(QRect(QPoint(0, 0), want.size()), roi) != want) return where;
            // A part in view is the same part of the whole.
            const QRect part(want.width() / 3, want.height() / 4, want.width() / 2 + 1,
                             want.height() / 2 + 1);
            if (renderer.renderPart(part, roi) != want.copy(part)) return where + ": a part";
        }
    }
    return QString();
}

}  // namespace

class TestFrameRenderer : public QObject {
    Q_OBJECT

private slots:
    void shownImageMatchesDcmtk_data();
    void shownImageMatchesDcmtk();
    void windowChangeShowsTheNewWindow_data();
    void windowChangeShowsTheNewWindow();
    void eachFileShowsItsOwnMapping_data();
    void eachFileShowsItsOwnMapping();
    void lookupTablesAndPaddingShowAsDcmtkShowsThem_data();
    void lookupTablesAndPaddingShowAsDcmtkShowsThem();

private:
    // The recipe written and loaded as the loader loads it; freed with the test object.
    DcmFileFormat* load(const fixture::DicomRecipe& recipe);

    QTemporaryDir dir;
    int fileNumber = 0;
    std::vector<std::unique_ptr<DcmFileFormat>> files;
};

DcmFileFormat* TestFrameRenderer::load(const fixture::DicomRecipe& recipe)
{
    const QString path = dir.filePath(QString("f%1.dcm").arg(fileNumber++));
    DcmFileFormat* file = fixture::writeAndLoad(recipe, path);
    if (!file) qFatal("fixture %s not written", qPrintable(path));
    files.emplace_back(file);
    return file;
}

void TestFrameRenderer::shownImageMatchesDcmtk_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("bits");    // allocated
    QTest::addColumn<int>("stored");  // bits stored
    QTest::addColumn<int>("signedness");
    QTest::addColumn<QString>("photometric");
    QTest::addColumn<QString>("slope");  // empty: no rescale
    QTest::addColumn<QString>("intercept");
    QTest::addColumn<int>("frames");
    QTest::newRow("16-bit, odd size") << 53 << 37 << 16 << 16 << 0 << "MONOCHROME2"
                                      << ""
                                      << "" << 1;
    QTest::newRow("12 bits stored, high bits set") << 40 << 61 << 16 << 12 << 0 << "MONOCHROME2"
                                                   << ""
                                                   << "" << 3;
    QTest::newRow("MONOCHROME1") << 47 << 31 << 16 << 14 << 0 << "MONOCHROME1"
                                 << ""
                                 << "" << 1;
    QTest::newRow("rescale slope and intercept") << 29 << 45 << 16 << 16 << 0 << "MONOCHROME2"
                                                 << "0.37"
                                                 << "-1000.5" << 1;
    QTest::newRow("8-bit") << 33 << 50 << 8 << 8 << 0 << "MONOCHROME2"
                           << ""
                           << "" << 2;
    QTest::newRow("8-bit, 6 bits stored, high bits set") << 33 << 50 << 8 << 6 << 0 << "MONOCHROME2"
                                                         << ""
                                                         << "" << 2;
    QTest::newRow("signed, through DCMTK") << 30 << 41 << 16 << 16 << 1 << "MONOCHROME2"
                                           << "2"
                                           << "5" << 1;
    QTest::newRow("large, odd size") << 301 << 257 << 16 << 16 << 0 << "MONOCHROME2"
                                     << ""
                                     << "" << 1;
}

// Regression guard for the display: the shown picture, pixel for pixel, is
// DCMTK's 8-bit output of the frame scaled by Qt as it always was, with the
// ROI drawn on it; and the frame's min/max and min/max window are DCMTK's.
void TestFrameRenderer::shownImageMatchesDcmtk()
{
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(int, bits);
    QFETCH(int, stored);
    QFETCH(int, signedness);
    QFETCH(QString, photometric);
    QFETCH(QString, slope);
    QFETCH(QString, intercept);
    QFETCH(int, frames);
    auto recipe = hashed(rows, columns, bits, stored, frames);
    recipe.pixelRepresentation = signedness;
    recipe.photometric = photometric;
    if (!slope.isEmpty()) recipe.set(DCM_RescaleSlope, slope).set(DCM_RescaleIntercept, intercept);
    DcmFileFormat* file = load(recipe);
    const int frame = frames / 2;  // the viewer's middle frame
    FrameRenderer renderer(rows, columns);
    QVERIFY(renderer.loadFrame(file, frame));
    // Signed samples are left to DCMTK.
    QCOMPARE(renderer.mapsFrameItself(), signedness == 0);
    const QString differs = differenceFromDcmtk(renderer, file, frame);
    QVERIFY2(differs.isEmpty(), qPrintable(differs));
}

void TestFrameRenderer::windowChangeShowsTheNewWindow_data()
{
    // Frame values 0..4095; each row goes from window 2000/1000 to the next.
    QTest::addColumn<double>("centre");
    QTest::addColumn<double>("width");
    QTest::newRow("width only, same centre") << 2000.0 << 300.0;
    QTest::newRow("centre only, same width") << 2500.0 << 1000.0;
    QTest::newRow("both") << 1000.0 << 3000.0;
}

// Regression: the window table was kept for a new window with the centre
// of the last one, whatever its width, so the picture stayed as it was.
void TestFrameRenderer::windowChangeShowsTheNewWindow()
{
    QFETCH(double, centre);
    QFETCH(double, width);
    DcmFileFormat* file = load(hashed(24, 32, 16, 12, 1));
    FrameRenderer renderer(24, 32);
    QVERIFY(renderer.loadFrame(file, 0));
    QVERIFY(renderer.mapsFrameItself());
    auto dcmtk = reference(file, 0);
    renderer.setZoom(1);
    const QRect all(0, 0, 32, 24);
    renderer.renderFrame(2000, 1000);
    const QImage before = renderer.renderPart(all, QRect());
    QCOMPARE(before, dcmtkPicture(*dcmtk, 2000, 1000, 1, QRect()));
    renderer.renderFrame(centre, width);
    const QImage want = dcmtkPicture(*dcmtk, centre, width, 1, QRect());
    QVERIFY(want != before);  // the case can show a stale picture
    QCOMPARE(renderer.renderPart(all, QRect()), want);
}

void TestFrameRenderer::eachFileShowsItsOwnMapping_data()
{
    // Two files of the same values that differ in one pixel setting.
    QTest::addColumn<int>("bitsA");
    QTest::addColumn<int>("storedA");
    QTest::addColumn<QString>("photometricA");
    QTest::addColumn<QString>("slopeA");  // empty: no rescale
    QTest::addColumn<int>("bitsB");
    QTest::addColumn<int>("storedB");
    QTest::addColumn<QString>("photometricB");
    QTest::addColumn<QString>("slopeB");
    QTest::newRow("16 then 12 bits stored") << 16 << 16 << "MONOCHROME2"
                                            << "" << 16 << 12 << "MONOCHROME2"
                                            << "";
    QTest::newRow("MONOCHROME2 then MONOCHROME1") << 16 << 12 << "MONOCHROME2"
                                                  << "" << 16 << 12 << "MONOCHROME1"
                                                  << "";
    QTest::newRow("plain then rescaled") << 16 << 12 << "MONOCHROME2"
                                         << "" << 16 << 12 << "MONOCHROME2"
                                         << "2";
    QTest::newRow("8-bit then 16-bit") << 8 << 8 << "MONOCHROME2"
                                       << "" << 16 << 16 << "MONOCHROME2"
                                       << "";
}

// Regression: the window table of the first file was kept for the next one
// when a step crossed into it, so its frames showed the first file's mapping.
void TestFrameRenderer::eachFileShowsItsOwnMapping()
{
    QFETCH(int, bitsA);
    QFETCH(int, storedA);
    QFETCH(QString, photometricA);
    QFETCH(QString, slopeA);
    QFETCH(int, bitsB);
    QFETCH(int, storedB);
    QFETCH(QString, photometricB);
    QFETCH(QString, slopeB);
    const int rows = 20;
    const int columns = 30;
    auto make = [&](int bits, int stored, const QString& photometric, const QString& slope) {
        auto recipe = hashed(rows, columns, bits, stored, 2);
        // The same samples in every frame of every file: 0..255, and in words
        // some with the top bit set as well, so that only the pixel settings
        // tell the pictures apart.
        recipe.pixel = [bits](int, int r, int c) {
            quint32 v = quint32(r * 11 + c * 7) % 256;
            if (bits == 16 && (r + c) % 3 == 0) v |= 0x8000;
            return quint16(v);
        };
        recipe.photometric = photometric;
        if (!slope.isEmpty()) recipe.set(DCM_RescaleSlope, slope).set(DCM_RescaleIntercept, "-50");
        return load(recipe);
    };
    DcmFileFormat* a = make(bitsA, storedA, photometricA, slopeA);
    DcmFileFormat* b = make(bitsB, storedB, photometricB, slopeB);
    FrameRenderer renderer(rows, columns);
    renderer.setZoom(1.25);
    // The window stays as the steps cross from the last frame of a to b and back.
    const double centre = 120;
    const double width = 200;
    const QList<QPair<DcmFileFormat*, int>> steps{{a, 1}, {b, 0}, {a, 1}};
    QImage last;
    for (const auto& step : steps) {
        const QString where =
            QString("file %1, frame %2").arg(step.first == a ? "a" : "b").arg(step.second);
        QVERIFY2(renderer.loadFrame(step.first, step.second), qPrintable(where));
        QVERIFY2(renderer.mapsFrameItself(), qPrintable(where));
        renderer.renderFrame(centre, width);
        auto dcmtk = reference(step.first, step.second);
        const QImage want = dcmtkPicture(*dcmtk, centre, width, 1.25, QRect());
        QVERIFY2(want != last, qPrintable(where));  // the files' mappings differ
        QVERIFY2(renderer.shownSize() == want.size(), qPrintable(where));
        QVERIFY2(renderer.renderPart(QRect(QPoint(0, 0), want.size()), QRect()) == want,
                 qPrintable(where));
        last = want;
    }
}

void TestFrameRenderer::lookupTablesAndPaddingShowAsDcmtkShowsThem_data()
{
    QTest::addColumn<fixture::DicomRecipe>("recipe");
    // 12 bits stored, some samples with the top bit set as well; the left
    // quarter at 0 to 200, the padding of the padded rows.
    fixture::DicomRecipe base = hashed(40, 61, 16, 12, 2);
    const auto hashedPixel = base.pixel;
    base.pixel = [hashedPixel](int f, int r, int c) {
        return c < 15 ? quint16((r * 5 + c) % 201) : hashedPixel(f, r, c);
    };
    auto with = [&](std::function<void(DcmDataset*)> customize) {
        fixture::DicomRecipe recipe = base;
        recipe.customize = customize;
        return recipe;
    };
    QTest::newRow("modality LUT") << with([](DcmDataset* ds) {
        putLut(ds, DCM_ModalityLUTSequence, 4096, 16, [](int v) { return (4095 - v) * 13; });
    });
    QTest::newRow("VOI LUT") << with([](DcmDataset* ds) {
        putLut(ds, DCM_VOILUTSequence, 4096, 12, [](int v) { return (v * 37) % 4096; });
    });
    QTest::newRow("presentation LUT") << with([](DcmDataset* ds) {
        putLut(ds, DCM_PresentationLUTSequence, 4096, 12, [](int v) { return (v * v) / 4096; });
    });
    fixture::DicomRecipe inverse = base;
    inverse.set(DCM_PresentationLUTShape, "INVERSE");
    QTest::newRow("presentation LUT shape INVERSE") << inverse;
    QTest::newRow("pixel padding value")
        << with([](DcmDataset* ds) { ds->putAndInsertUint16(DCM_PixelPaddingValue, 0); });
    QTest::newRow("pixel padding range") << with([](DcmDataset* ds) {
        ds->putAndInsertUint16(DCM_PixelPaddingValue, 0);
        ds->putAndInsertUint16(DCM_PixelPaddingRangeLimit, 200);
    });
}

// A file with a lookup table, a presentation shape or padding shows as DCMTK
// shows it: mapped by the window alone, an INVERSE shape would show
// un-inverted and a modality LUT's values would be the stored ones.
void TestFrameRenderer::lookupTablesAndPaddingShowAsDcmtkShowsThem()
{
    QFETCH(fixture::DicomRecipe, recipe);
    DcmFileFormat* file = load(recipe);
    FrameRenderer renderer(recipe.rows, recipe.columns);
    QVERIFY(renderer.loadFrame(file, 1));
    const QString differs = differenceFromDcmtk(renderer, file, 1);
    QVERIFY2(differs.isEmpty(), qPrintable(differs));
}

QTEST_MAIN(TestFrameRenderer)
#include "tst_framerenderer.moc"
