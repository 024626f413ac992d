/*
 * Checks the test fixture's DICOM writer and loader against DCMTK. Each slot builds a DicomRecipe,
 * writes it into the shared temporary directory, then reads the file back, either raw with
 * DcmFileFormat or through fixture::load or writeAndLoad. The round trip compares the transfer
 * syntax UID in the meta header and every pixel word. The other slots cover a syntax the loader
 * must refuse, pixel data that is absent, empty, 8-bit or RGB, and attributes placed at the top
 * level or inside functional group sequences.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <memory>

#include "DicomFixture.h"

// Lets the syntax enum travel through QTest's data columns, since addColumn and QFETCH need a
// registered metatype.
Q_DECLARE_METATYPE(fixture::Syntax)

// The fixture writer must give back exactly the words it was asked to write,
// in every transfer syntax the tests use.
class TestFixture : public QObject {
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void undecodableSyntaxFailsToLoad();
    void pixelDataVariants();
    void attributesAndSequences();

private:
    // One directory serves all slots, so each slot or row writes under a file name of its own.
    QTemporaryDir dir;
};

void TestFixture::roundTrip_data()
{
    QTest::addColumn<fixture::Syntax>("syntax");
    QTest::addColumn<QString>("xferUid");
    QTest::addColumn<int>("bitsStored");
    QTest::newRow("explicit little endian")
        << fixture::Syntax::ExplicitLittle << QString(UID_LittleEndianExplicitTransferSyntax) << 16;
    QTest::newRow("implicit little endian")
        << fixture::Syntax::ImplicitLittle << QString(UID_LittleEndianImplicitTransferSyntax) << 16;
    QTest::newRow("RLE") << fixture::Syntax::Rle << QString(UID_RLELosslessTransferSyntax) << 16;
    QTest::newRow("JPEG-LS lossless")
        << fixture::Syntax::JpegLsLossless << QString(UID_JPEGLSLosslessTransferSyntax) << 16;
    QTest::newRow("JPEG lossless")
        << fixture::Syntax::JpegLossless << QString(UID_JPEGProcess14SV1TransferSyntax) << 16;
}

void TestFixture::roundTrip()
{
    QFETCH(fixture::Syntax, syntax);
    QFETCH(QString, xferUid);
    QFETCH(int, bitsStored);

    fixture::DicomRecipe recipe;
    recipe.rows = 6;
    recipe.columns = 5;
    recipe.frames = 3;
    recipe.bitsStored = bitsStored;
    recipe.syntax = syntax;
    // Row 5 adds 60000, so the last row of each frame sets the top bit of the word: frame 2, row
    // 5, column 4 gives 2000 + 185 + 4 + 60000 = 62189, still below 65536.
    recipe.pixel = [](int f, int r, int c) {
        return quint16(1000 * f + 37 * r + c + (r == 5 ? 60000 : 0));
    };
    recipe.spacing(0.1);
    // The enum's integer value names the file, so each data row gets its own file.
    const QString path = dir.filePath(QString("rt_%1.dcm").arg(int(syntax)));
    QString error;
    QVERIFY2(fixture::write(recipe, path, &error), qPrintable(error));

    DcmFileFormat onDisk;
    // Read without the fixture's loader, so the meta header is seen exactly as written.
    QVERIFY(onDisk.loadFile(path.toLocal8Bit().constData()).good());
    OFString uid;
    QVERIFY(onDisk.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, uid).good());
    QCOMPARE(QString(uid.c_str()), xferUid);

    std::unique_ptr<DcmFileFormat> file(fixture::load(path));
    QVERIFY(file);
    // After fixture::load the data set is expected in implicit little endian for the implicit row
    // and in explicit little endian for every other row, the compressed ones included, so the
    // words read below are already decoded.
    QCOMPARE(file->getDataset()->getCurrentXfer() == EXS_LittleEndianImplicit
                 ? EXS_LittleEndianImplicit
                 : file->getDataset()->getCurrentXfer(),
             syntax == fixture::Syntax::ImplicitLittle ? EXS_LittleEndianImplicit
                                                       : EXS_LittleEndianExplicit);
    const Uint16* words = nullptr;
    unsigned long count = 0;
    QVERIFY(file->getDataset()->findAndGetUint16Array(DCM_PixelData, words, &count).good());
    // 6 rows x 5 columns x 3 frames = 90 words.
    QCOMPARE(count, 6ul * 5 * 3);
    // Words run frame, then row, then column: frame 1, row 2, column 3 sits at (1 * 6 + 2) * 5 + 3
    // = 43.
    for (int f = 0; f < 3; ++f)
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 5; ++c) QCOMPARE(words[(f * 6 + r) * 5 + c], recipe.pixel(f, r, c));
}

void TestFixture::undecodableSyntaxFailsToLoad()
{
    fixture::DicomRecipe recipe;
    recipe.syntax = fixture::Syntax::Jpeg2000Fake;
    const QString path = dir.filePath("j2k.dcm");
    QString error;
    QVERIFY2(fixture::write(recipe, path, &error), qPrintable(error));
    DcmFileFormat onDisk;
    QVERIFY(onDisk.loadFile(path.toLocal8Bit().constData()).good());
    // The raw read shows the file really carries JPEG 2000 lossless, so the null from
    // fixture::load is tied to that syntax.
    QCOMPARE(onDisk.getDataset()->getOriginalXfer(), EXS_JPEG2000LosslessOnly);
    std::unique_ptr<DcmFileFormat> file(fixture::load(path));
    QVERIFY(!file);
}

void TestFixture::pixelDataVariants()
{
    // Each case edits a default recipe, and its two flags give what DCMTK must then report for
    // Pixel Data.
    struct Case {
        const char* name;
        std::function<void(fixture::DicomRecipe&)> edit;
        bool hasPixelData;
        bool hasValue;
    };
    const Case cases[] = {
        {"no pixel data", [](fixture::DicomRecipe& s) { s.withPixelData = false; }, false, false},
        {"empty pixel data", [](fixture::DicomRecipe& s) { s.emptyPixelData = true; }, true, false},
        {"8-bit",
         [](fixture::DicomRecipe& s) {
             s.bitsAllocated = 8;
             s.bitsStored = 8;
         },
         true, true},
        {"RGB",
         [](fixture::DicomRecipe& s) {
             s.samplesPerPixel = 3;
             s.photometric = "RGB";
         },
         true, true},
    };
    for (const Case& c : cases) {
        fixture::DicomRecipe recipe;
        recipe.pixel = [](int, int r, int col) { return quint16(r * 8 + col); };
        c.edit(recipe);
        // Spaces in the case name become underscores, e.g. v_no_pixel_data.dcm.
        const QString path = dir.filePath(QString("v_%1.dcm").arg(c.name).replace(' ', '_'));
        QString error;
        QVERIFY2(fixture::write(recipe, path, &error), qPrintable(error));
        // Read back as written: the study loader would refuse some of these.
        std::unique_ptr<DcmFileFormat> file(new DcmFileFormat);
        QVERIFY2(file->loadFile(path.toLocal8Bit().constData()).good(), c.name);
        DcmDataset* ds = file->getDataset();
        // tagExists tells an absent element from one present but empty, which tagExistsWithValue
        // alone cannot.
        QCOMPARE(ds->tagExists(DCM_PixelData), c.hasPixelData);
        QCOMPARE(ds->tagExistsWithValue(DCM_PixelData), c.hasValue);
    }
}

void TestFixture::attributesAndSequences()
{
    fixture::DicomRecipe recipe;
    // The setters return the recipe, so they chain; setInSequence takes the sequence, the item
    // index, the element and its value.
    recipe.spacing(0.085)
        .set(DCM_KVP, "28")
        .set(DCM_InstanceNumber, "12")
        .setInSequence(DCM_SharedFunctionalGroupsSequence, 0, DCM_WindowCenter, "2048")
        .setInSequence(DCM_PerFrameFunctionalGroupsSequence, 1, DCM_WindowWidth, "400");
    std::unique_ptr<DcmFileFormat> file(fixture::writeAndLoad(recipe, dir.filePath("attr.dcm")));
    QVERIFY(file);
    DcmDataset* ds = file->getDataset();
    OFString value;
    // Value position 1 is Pixel Spacing's second value.
    QVERIFY(ds->findAndGetOFString(DCM_PixelSpacing, value, 1).good());
    QCOMPARE(QString(value.c_str()), QString("0.085"));
    QVERIFY(ds->findAndGetOFString(DCM_KVP, value).good());
    QCOMPARE(QString(value.c_str()), QString("28"));
    // A shallow search misses Window Center, which exists only in item 0 of the shared functional
    // groups; the deep search below finds it.
    QVERIFY(ds->findAndGetOFString(DCM_WindowCenter, value, 0, OFFalse).bad());
    QVERIFY(ds->findAndGetOFString(DCM_WindowCenter, value, 0, OFTrue).good());
    QCOMPARE(QString(value.c_str()), QString("2048"));
    DcmItem* item = nullptr;
    // Item index 1 means the per-frame sequence was written with at least two items.
    QVERIFY(ds->findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, item, 1).good());
    QVERIFY(item->findAndGetOFString(DCM_WindowWidth, value).good());
    QCOMPARE(QString(value.c_str()), QString("400"));
}

QTEST_GUILESS_MAIN(TestFixture)
#include "tst_fixture.moc"
