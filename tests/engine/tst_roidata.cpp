#include <QtTest>

#include <cmath>

#include "Matrix.h"
#include "MeasurementState.h"
#include "RoiData.h"

namespace {

// A matrix for the rectangle with value 10 * row + column at [row][column].
RoiData numbered(QRect roi)
{
    RoiData data(100, 100, roi);
    data.pixels = allocMatrix(roi.height(), roi.width());
    for (int r = 0; r < roi.height(); ++r)
        for (int j = 0; j < roi.width(); ++j) data.pixels[r][j] = 10 * r + j;
    return data;
}

}  // namespace

class TestRoiData : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void constructorTakesTheInclusiveRectangle();
    void transposeSwapsTheExtents();
    void flipsMirrorAndComeBackWhenRepeated();
    void statistics();
    void varianceOfOneValueIsNaN();
    void linearizeInvertsEachModel_data();
    void linearizeInvertsEachModel();
    void releasePixelsTwiceDoesNothingMore();
};

void TestRoiData::cleanup()
{
    resetLinearModel();
}

void TestRoiData::constructorTakesTheInclusiveRectangle()
{
    const RoiData data(40, 50, QRect(QPoint(10, 20), QPoint(14, 22)));
    QCOMPARE(data.rows, 40);
    QCOMPARE(data.columns, 50);
    QCOMPARE(data.left, 10);
    QCOMPARE(data.top, 20);
    QCOMPARE(data.right, 14);
    QCOMPARE(data.bottom, 22);
    QVERIFY(!data.pixels);
}

void TestRoiData::transposeSwapsTheExtents()
{
    RoiData data = numbered(QRect(QPoint(10, 20), QPoint(14, 22)));  // 3 rows of 5
    data.transpose();
    QCOMPARE(data.left, 10);
    QCOMPARE(data.top, 20);
    QCOMPARE(data.right, 12);
    QCOMPARE(data.bottom, 24);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 3; ++j) QCOMPARE(data.pixels[i][j], 10.0 * j + i);
    QCOMPARE(data.pixels[4][2], 24.0);  // the old [2][4]
    data.releasePixels();
}

void TestRoiData::flipsMirrorAndComeBackWhenRepeated()
{
    RoiData data = numbered(QRect(QPoint(0, 0), QPoint(3, 2)));  // 3 rows of 4
    data.flipHorizontal();
    QCOMPARE(data.pixels[0][0], 3.0);
    QCOMPARE(data.pixels[2][3], 20.0);
    data.flipHorizontal();
    data.flipVertical();
    QCOMPARE(data.pixels[0][0], 20.0);
    QCOMPARE(data.pixels[2][3], 3.0);
    data.flipVertical();
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 4; ++j) QCOMPARE(data.pixels[r][j], 10.0 * r + j);
    QCOMPARE(data.right, 3);
    QCOMPARE(data.bottom, 2);
    data.releasePixels();
}

void TestRoiData::statistics()
{
    RoiData data(10, 10, QRect(QPoint(2, 3), QPoint(3, 4)));
    data.pixels = allocMatrix(2, 2);
    data.pixels[0][0] = 1;
    data.pixels[0][1] = 2;
    data.pixels[1][0] = 3;
    data.pixels[1][1] = 4;
    QCOMPARE(data.mean(), 2.5);
    QCOMPARE(data.variance(), 5.0 / 3.0);
    QCOMPARE(formatNumber(data.variance()), QString("1.66667"));
    QCOMPARE(data.maximum(), 4.0);
    data.releasePixels();
}

void TestRoiData::varianceOfOneValueIsNaN()
{
    RoiData data(10, 10, QRect(5, 5, 1, 1));
    data.pixels = allocMatrix(1, 1);
    data.pixels[0][0] = 7;
    QCOMPARE(data.mean(), 7.0);
    QVERIFY(std::isnan(data.variance()));
    data.releasePixels();
}

void TestRoiData::linearizeInvertsEachModel_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<double>("c0");
    QTest::addColumn<double>("c1");
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("dose");

    QTest::newRow("initial model leaves values") << 0 << 1.0 << 0.0 << 1234.5 << 1234.5;
    QTest::newRow("linear") << 0 << 2.0 << 10.0 << 30.0 << 10.0;
    QTest::newRow("logarithmic") << 1 << 1.0 << 0.0 << 0.0 << 1.0;
    QTest::newRow("logarithmic overflows to inf") << 1 << 1.0 << 0.0 << 1000.0
                                                  << std::numeric_limits<double>::infinity();
    QTest::newRow("power") << 2 << 2.0 << 0.5 << 8.0 << 16.0;
    QTest::newRow("power of a negative value") << 2 << 2.0 << 3.0 << -8.0 << std::nan("");
    QTest::newRow("unknown model leaves values") << 3 << 2.0 << 10.0 << 30.0 << 30.0;
}

void TestRoiData::linearizeInvertsEachModel()
{
    QFETCH(int, model);
    QFETCH(double, c0);
    QFETCH(double, c1);
    QFETCH(double, value);
    QFETCH(double, dose);
    linearModel = model;
    linearC0 = c0;
    linearC1 = c1;
    RoiData data(10, 10, QRect(0, 0, 2, 1));
    data.pixels = allocMatrix(1, 2);
    data.pixels[0][0] = value;
    data.pixels[0][1] = value;
    data.linearize();
    for (int j = 0; j < 2; ++j) {
        if (std::isnan(dose))
            QVERIFY(std::isnan(data.pixels[0][j]));
        else
            QCOMPARE(data.pixels[0][j], dose);
    }
    data.releasePixels();
}

void TestRoiData::releasePixelsTwiceDoesNothingMore()
{
    RoiData empty(10, 10, QRect(0, 0, 3, 3));
    empty.releasePixels();
    QVERIFY(!empty.pixels);

    RoiData data = numbered(QRect(0, 0, 3, 2));
    data.releasePixels();
    QVERIFY(!data.pixels);
    data.releasePixels();
    QVERIFY(!data.pixels);
}

QTEST_GUILESS_MAIN(TestRoiData)
#include "tst_roidata.moc"
