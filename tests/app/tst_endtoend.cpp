/*
 * Runs the program's whole path on a generated study. A folder of three files is dropped on the
 * main window, the local dense area is measured on two frames, the noise power spectrum is
 * measured, and the results are exported through the save dialog, which ModalBoxes answers. The
 * CSV is then compared line by line with a fixed LDA block set beside the NPS block that Nps
 * computes directly from the second file. buttonWithHint finds tool buttons by the status text
 * their hover shows.
 */
#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QStatusBar>
#include <QUrl>
#include <QtTest>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <memory>

#include "Allocator.h"
#include "DicomFixture.h"
#include "DicomViewer.h"
#include "EasyButton.h"
#include "MainWindow.h"
#include "MeasurementState.h"
#include "MeasurementStateGuard.h"
#include "ModalBoxes.h"
#include "Nps.h"
#include "ResultsManager.h"

namespace {

// 1152 x 1152 puts the NPS ROI at the origin at every zoom. The centre is
// a checker board, which gives the local dense area the same mean and SD
// wherever its ROI lands after the zoom's rounding; the noise around it
// gives the NPS a spectrum well above rounding.
const int kSize = 1152;

// Instance 2 gives 1200 or 1210 inside the 301 x 301 centre square, so its mean is 1205 with an SD
// near 5, matching the second LDA row. Instance 1 gives 1105.
quint16 pixelValue(int instance, int row, int column)
{
    int value = 1000 + 100 * instance + ((row + column) % 2) * 10;
    if (qAbs(row - kSize / 2) > 150 || qAbs(column - kSize / 2) > 150) {
        // The product wraps in 32 bits, and the shift by 27 keeps its top five bits as the 0..31
        // noise.
        const quint32 hash = quint32(row * 7919 + column * 104729 + instance) * 2654435761u;
        value += int(hash >> 27);  // 0 .. 31
    }
    return quint16(value);
}

// kVp 28 and mAs 50 come back as the first two columns of each exported LDA row.
bool writeStudyFile(const QString& path, int instance)
{
    fixture::DicomRecipe recipe;
    recipe.rows = kSize;
    recipe.columns = kSize;
    recipe.spacing(0.1);
    recipe.set(DCM_InstanceNumber, QString::number(instance));
    recipe.set(DCM_KVP, "28");
    recipe.set(DCM_Exposure, "50");
    recipe.pixel = [instance](int, int row, int column) {
        return pixelValue(instance, row, column);
    };
    return fixture::write(recipe, path);
}

template <class T>
T* topLevel()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (T* found = qobject_cast<T*>(widget)) return found;
    return nullptr;
}

}  // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private:
    MainWindow* window = nullptr;
    QLabel* status() { return window->statusBar()->findChild<QLabel*>(); }

    // The kind button whose hint (shown on hover) is `hint`.
    EasyButton* buttonWithHint(const QString& hint)
    {
        // Sends each button an Enter event and reads the status label. The first match is
        // returned, and the label is left showing the last hint tried.
        for (EasyButton* button : window->findChildren<EasyButton*>()) {
            QEvent enter(QEvent::Enter);
            QApplication::sendEvent(button, &enter);
            if (status()->text() == hint) return button;
        }
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        configureAllocator();  // as the program runs
    }

    void dropMeasureAndExport()
    {
        const fixture::MeasurementStateGuard state(";");
        resetLinearModel();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath("study"));
        // Dropped files are ordered by instance number: b (1), c (2), a (3).
        QVERIFY(writeStudyFile(dir.filePath("study/a.dcm"), 3));
        QVERIFY(writeStudyFile(dir.filePath("study/b.dcm"), 1));
        QVERIFY(writeStudyFile(dir.filePath("study/c.dcm"), 2));

        // Owns the window, so it is deleted even when a check returns early; window is the raw
        // pointer the helpers use.
        std::unique_ptr<MainWindow> owner(new MainWindow);
        window = owner.get();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));

        ModalBoxes loadBoxes;  // a failed load would show its box
        QMimeData urls;
        urls.setUrls({QUrl::fromLocalFile(dir.filePath("study"))});
        // The folder's URL is dropped, not its files, and the drag enter must be accepted before
        // the drop is sent.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction | Qt::LinkAction, &urls,
                              Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::LinkAction, &urls, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &drop);
        QTRY_VERIFY_WITH_TIMEOUT(topLevel<DicomViewer>() && topLevel<DicomViewer>()->isVisible(),
                                 30000);
        QVERIFY2(loadBoxes.boxes.isEmpty(), qPrintable(loadBoxes.texts().join(" | ")));
        DicomViewer* viewer = topLevel<DicomViewer>();

        // Local dense area on the first frame, then on the second.
        EasyButton* ldaButton = buttonWithHint("Set a ROI to measure local dense area");
        QVERIFY(ldaButton);
        ldaButton->click();
        // Frames follow instance order, so frame 1 of 3 is b.dcm, instance 1.
        QVERIFY(viewer->windowTitle().startsWith("Dicom viewer: 1/3,"));
        // Keys go to the main window: M measures and PageDown moves to the next frame.
        QTest::keyClick(window, Qt::Key_M);
        QCOMPARE(status()->text(), QString("Local dense area on current image was measured"));
        QTest::keyClick(window, Qt::Key_PageDown);
        QVERIFY(viewer->windowTitle().startsWith("Dicom viewer: 2/3,"));
        QTest::keyClick(window, Qt::Key_M);
        QCOMPARE(status()->text(), QString("Local dense area on current image was measured"));

        EasyButton* npsButton = buttonWithHint("Set a ROI to measure noise power spectrum");
        QVERIFY(npsButton);
        npsButton->click();
        // The Measure button is found through its hint too. It measures the NPS on frame 2, which
        // is still on screen.
        buttonWithHint("Measure")->click();

        ResultsManager* results = topLevel<ResultsManager>();
        QVERIFY(results && results->isVisible());

        // The save dialog, answered as a user would.
        const QString csv = dir.filePath("results.csv");
        ModalBoxes boxes;
        boxes.other = [&](QWidget* modal) {
            if (QFileDialog* dialog = qobject_cast<QFileDialog*>(modal)) {
                dialog->selectFile(csv);
                static_cast<QDialog*>(dialog)->accept();  // as the Save button does
            }
        };
        QPushButton* exportButton = nullptr;
        for (QPushButton* b : results->findChildren<QPushButton*>())
            if (b->text() == "export") exportButton = b;
        QVERIFY(exportButton && exportButton->isEnabled());
        exportButton->click();
        QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxes.texts().join(" | ")));
        QCOMPARE(status()->text(), QString("Results are saved"));

        // The NPS block as the measurement makes it from the second file on
        // screen (instance 2) with its ROI at the origin.
        std::unique_ptr<DcmFileFormat> second(fixture::load(dir.filePath("study/c.dcm")));
        QVERIFY(second);
        QStringList nps;
        // The expected NPS lines come from the same class run on the same file, not from fixed
        // numbers.
        QVERIFY(Nps(second.get(), 0, 0.1, kSize, kSize, QRect(0, 0, kSize, kSize)).measure(&nps));
        QVERIFY(nps.size() > 5);

        // SNR is Mean/SD, for example 1105 / 5.001 = 220.956. The block is shorter than the NPS
        // block, so lda.value(j, lda.last()) pads it with the row of empty cells.
        const QStringList lda = {
            "LDA;;;;;",
            "kVp;mAs;Mean;SD;SNR;",
            "28;50;1105;5.001;220.956;",
            "28;50;1205;5.001;240.952;",
            ";;;;;",
        };
        QStringList expected;
        for (int j = 0; j < nps.size(); ++j)
            expected << lda.value(j, lda.last()) + ";" + nps.at(j) + ";";

        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromLocal8Bit(file.readAll());
        QVERIFY(text.endsWith("\n"));
        QVERIFY(!text.contains('\r'));
        // The final line feed is cut before splitting, so it does not count as an empty last line.
        const QStringList lines = text.left(text.size() - 1).split('\n');
        QCOMPARE(lines.size(), expected.size());
        for (int j = 0; j < lines.size(); ++j) QCOMPARE(lines.at(j), expected.at(j));

        window->close();
    }
};

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
