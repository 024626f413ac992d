/*
 * Drives the DosesMuGray dialog from outside, on studies that the fixture builds in memory,
 * finding each widget by its text. Each test hands the dialog a study's file pointers, a dose list
 * and a model index, sets the text and model, and clicks a button. ModalBoxes answers the message
 * boxes a click raises, so that the click returns. The results are read from the list and index
 * the dialog writes, from its result code and from the recorded boxes. execBounded runs exec()
 * under a watchdog for the tests that need the dialog's own loop to end.
 */
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "DicomFixture.h"
#include "DosesMuGray.h"
#include "ModalBoxes.h"

namespace {

// Loaded files, each with the given Entrance Dose in mGy (empty: none).
class Study {
public:
    // A null result from fixture::build is kept in place, so count() still matches the entries and
    // valid() reports the failure.
    explicit Study(const QStringList& dosesMGy)
    {
        for (const QString& dose : dosesMGy) {
            fixture::DicomRecipe recipe;
            recipe.spacing(0.1);
            if (!dose.isEmpty()) recipe.set(DCM_EntranceDoseInmGy, dose);
            files.emplace_back(fixture::build(recipe));
            pointers.push_back(files.back().get());
        }
    }
    DcmFileFormat** dcms() { return pointers.data(); }
    int count() const { return static_cast<int>(pointers.size()); }
    bool valid() const
    {
        for (DcmFileFormat* file : pointers)
            if (!file) return false;
        return true;
    }

private:
    // Owns the files, while pointers holds the same pointers in order as the plain array the
    // dialog takes; that array is valid only while the Study lives.
    std::vector<std::unique_ptr<DcmFileFormat>> files;
    std::vector<DcmFileFormat*> pointers;
};

// Returns the first child of type T, at any depth, whose text() equals text exactly, or null.
// Every widget in these tests is found this way, so a label must match character for character.
template <class T>
T* byText(QWidget& parent, const QString& text)
{
    for (T* widget : parent.findChildren<T*>())
        if (widget->text() == text) return widget;
    return nullptr;
}

// The two warning texts okTestsTheDoses expects. The count warning also marks the case where the
// model index is left unwritten.
const char* const kCountText =
    "The number of dose values must be the same as the number of images!";
const char* const kInvalidText = "Invalid dose values!";

}  // namespace

class TestDosesMuGray : public QObject {
    Q_OBJECT

private slots:
    // The file carries a dose, yet the text starts empty, so the header is not read at
    // construction.
    void constructionShowsTheEmptyForm()
    {
        Study study({"1"});
        QList<double> doses;
        int model = -1;
        DosesMuGray dialog(study.dcms(), study.count(), &doses, &model);
        QCOMPARE(dialog.windowTitle(), QString("Incident dose"));
        // A title bar with a close button only (Qt adds the window type itself).
        const Qt::WindowFlags flags = dialog.windowFlags();
        QVERIFY(flags.testFlag(Qt::CustomizeWindowHint) && flags.testFlag(Qt::WindowTitleHint) &&
                flags.testFlag(Qt::WindowCloseButtonHint) &&
                flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));
        QVERIFY(!(flags & (Qt::WindowContextHelpButtonHint | Qt::WindowMinMaxButtonsHint)));
        QVERIFY(dialog.findChild<QPlainTextEdit*>()->toPlainText().isEmpty());
        QVERIFY(byText<QRadioButton>(dialog, "Linear")->isChecked());
        QVERIFY(byText<QRadioButton>(dialog, "Logorithmic"));
        QVERIFY(byText<QRadioButton>(dialog, "Power"));
        QVERIFY(byText<QLabel>(dialog, "Entrance dose (uGy):"));
        QVERIFY(byText<QPushButton>(dialog, "Get from DICOM header"));
        // Enter in the dose text must not accept the dialog.
        QVERIFY(byText<QPushButton>(dialog, "Cancel")->isDefault());
        QVERIFY(!byText<QPushButton>(dialog, "OK")->isDefault());
    }

    // doses holds what the list must contain after OK; every refusal expects none, because a
    // refused OK leaves the list empty.
    void okTestsTheDoses_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("box");  // empty: accepted
        QTest::addColumn<QList<double>>("doses");

        const QList<double> none;
        // Empty lines are dropped before counting, so three numbers and two empty lines meet three
        // files.
        QTest::newRow("empty lines ignored") << 3 << "100\n\n200\n\n300"
                                             << "Linear"
                                             << "" << QList<double>{100, 200, 300};
        // The trailing line feed, as the header button writes it, does not make a third line for
        // two files.
        QTest::newRow("final line feed not a line") << 2 << "1250\n3.45679\n"
                                                    << "Power"
                                                    << "" << QList<double>{1250, 3.45679};
        QTest::newRow("too few lines") << 3 << "1\n2\n"
                                       << "Linear" << kCountText << none;
        QTest::newRow("too many lines") << 1 << "1\n2"
                                        << "Linear" << kCountText << none;
        // A line that is no number is refused: read as 0, it became the
        // calibration without a word.
        QTest::newRow("no number on every line, linear") << 3 << "abc\nabc\nabc"
                                                         << "Linear" << kInvalidText << none;
        // A decimal comma is refused rather than read as 10.
        QTest::newRow("decimal comma") << 2 << "10,5\n20"
                                       << "Linear" << kInvalidText << none;
        QTest::newRow("decimal comma, power") << 2 << "5\n10,5"
                                              << "Power" << kInvalidText << none;
        QTest::newRow("exponent without digits") << 2 << "1e\n2"
                                                 << "Linear" << kInvalidText << none;
        QTest::newRow("name") << 2 << "name\n1.5"
                              << "Power" << kInvalidText << none;
        // A number followed by text is refused as a whole, not cut off at the number.
        QTest::newRow("number then text") << 1 << "12 uGy"
                                          << "Linear" << kInvalidText << none;
        // A line of blanks counts as a line, and it is no number.
        QTest::newRow("blank line, linear") << 2 << "  \n5"
                                            << "Linear" << kInvalidText << none;
        QTest::newRow("blank line, logarithmic") << 2 << "  \n5"
                                                 << "Logorithmic" << kInvalidText << none;
        QTest::newRow("blanks around a number") << 2 << " 12 \n\t7.5\t"
                                                << "Linear"
                                                << "" << QList<double>{12, 7.5};
        QTest::newRow("empty line between numbers") << 2 << "12\n\n13"
                                                    << "Linear"
                                                    << "" << QList<double>{12, 13};
        // Same text as the row before but with three files: the empty line is no value, so two
        // values meet three files.
        QTest::newRow("empty line counts for nothing") << 3 << "12\n\n13"
                                                       << "Linear" << kCountText << none;
        // Zero is refused with the logarithmic model and taken with the power model.
        QTest::newRow("zero, logarithmic") << 2 << "0\n1"
                                           << "Logorithmic" << kInvalidText << none;
        QTest::newRow("zero, power") << 2 << "0\n1"
                                     << "Power"
                                     << "" << QList<double>{0, 1};
        QTest::newRow("positive, logarithmic") << 2 << " 2.5 \n1e3"
                                               << "Logorithmic"
                                               << "" << QList<double>{2.5, 1000};
        QTest::newRow("negative, linear") << 2 << "1\n-1"
                                          << "Linear" << kInvalidText << none;
        QTest::newRow("negative, logarithmic") << 1 << "-1"
                                               << "Logorithmic" << kInvalidText << none;
        QTest::newRow("negative, power") << 1 << "-0.5"
                                         << "Power" << kInvalidText << none;
        // Regression: not-a-number and infinite doses passed every model's test.
        QTest::newRow("nan") << 2 << "1\nnan"
                             << "Linear" << kInvalidText << none;
        QTest::newRow("inf") << 1 << "inf"
                             << "Power" << kInvalidText << none;
        // 1e999 overflows a double to infinity and is refused like a typed inf.
        QTest::newRow("overflow to inf") << 1 << "1e999"
                                         << "Linear" << kInvalidText << none;
        QTest::newRow("-inf") << 1 << "-inf"
                              << "Logorithmic" << kInvalidText << none;
    }
    // No study file has a dose, so only the typed text feeds the dialog. gotModel starts at -7, an
    // index no model has, so the test can see whether OK wrote it.
    void okTestsTheDoses()
    {
        QFETCH(int, files);
        QFETCH(QString, text);
        QFETCH(QString, model);
        QFETCH(QString, box);
        QFETCH(QList<double>, doses);

        QStringList noDoses;
        for (int i = 0; i < files; ++i) noDoses << QString();
        Study study(noDoses);
        QVERIFY(study.valid());
        QList<double> got;
        int gotModel = -7;
        DosesMuGray dialog(study.dcms(), study.count(), &got, &gotModel);
        dialog.findChild<QPlainTextEdit*>()->setPlainText(text);
        byText<QRadioButton>(dialog, model)->setChecked(true);
        // Linear, Logorithmic and Power map to indices 0, 1 and 2.
        const int expectedModel = model == "Linear" ? 0 : model == "Logorithmic" ? 1 : 2;

        // Made before the click: the warning box is modal, and the click returns only after
        // ModalBoxes, whose timer fires inside the box's loop, has answered it.
        ModalBoxes boxes;
        byText<QPushButton>(dialog, "OK")->click();

        QCOMPARE(got, doses);
        if (box.isEmpty()) {
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            QVERIFY(boxes.boxes.isEmpty());
        } else {
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
            QCOMPARE(boxes.texts(), QStringList(box));
            QCOMPARE(boxes.boxes[0].title, QString("Error"));
            QCOMPARE(boxes.boxes[0].icon, QMessageBox::Warning);
            QCOMPARE(dialog.findChild<QPlainTextEdit*>()->toPlainText(), text);
        }
        // A wrong count touches nothing; otherwise the model is written.
        QCOMPARE(gotModel, box == kCountText ? -7 : expectedModel);
    }

    // The first OK is refused because of -3, and the list must stay empty. The second OK then
    // yields exactly {3, 4}, and only one warning is raised.
    void secondOkAfterARefusalFillsTheListOnce()
    {
        Study study({"", ""});
        QList<double> doses;
        int model = 0;
        DosesMuGray dialog(study.dcms(), study.count(), &doses, &model);
        QPlainTextEdit* edit = dialog.findChild<QPlainTextEdit*>();
        ModalBoxes boxes;
        edit->setPlainText("3\n-3");
        byText<QPushButton>(dialog, "OK")->click();
        QVERIFY(doses.isEmpty());
        edit->setPlainText("3\n4");
        byText<QPushButton>(dialog, "OK")->click();
        QCOMPARE(doses, (QList<double>{3, 4}));
        QCOMPARE(boxes.texts(), QStringList(kInvalidText));
    }

    // Header doses are in mGy and the button writes them in uGy, one per line with a line feed
    // after each. So 1.25 gives 1250, 0.0034567891 gives 3.45679, and the typed text is replaced.
    void headerDosesFillTheTextInMicrogray()
    {
        Study study({"1.25", "0.0034567891"});
        QVERIFY(study.valid());
        QList<double> doses;
        int model = 0;
        DosesMuGray dialog(study.dcms(), study.count(), &doses, &model);
        QPlainTextEdit* edit = dialog.findChild<QPlainTextEdit*>();
        edit->setPlainText("typed");
        byText<QPushButton>(dialog, "Get from DICOM header")->click();
        QCOMPARE(edit->toPlainText(), QString("1250\n3.45679\n"));

        // The header text is accepted as it stands: the final line feed is no line.
        byText<QPushButton>(dialog, "OK")->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(doses, (QList<double>{1250, 3.45679}));
    }

    // One of three files lacks a dose: the button shows a critical box and writes no partial list
    // into the text.
    void aFileWithoutDoseLeavesTheTextAlone()
    {
        Study study({"1", "2", ""});
        QVERIFY(study.valid());
        QList<double> doses;
        int model = 0;
        DosesMuGray dialog(study.dcms(), study.count(), &doses, &model);
        QPlainTextEdit* edit = dialog.findChild<QPlainTextEdit*>();
        edit->setPlainText("typed");
        ModalBoxes boxes;
        byText<QPushButton>(dialog, "Get from DICOM header")->click();
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes.boxes[0].title, QString("Error"));
        QCOMPARE(boxes.boxes[0].text,
                 QString("Failed to extract dose values from the DICOM header!"));
        QCOMPARE(edit->toPlainText(), QString("typed"));
    }

    // exec() is needed here because its return value is the result code being tested. The header's
    // 0.5 mGy gives 500 uGy, and Logorithmic is index 1.
    void execEndsWithOkOrCancel()
    {
        Study study({"0.5"});
        QList<double> doses;
        int model = -1;
        DosesMuGray accepted(study.dcms(), study.count(), &doses, &model);
        const int acceptedResult = execBounded(accepted, [&] {
            byText<QRadioButton>(accepted, "Logorithmic")->setChecked(true);
            return click(accepted, "Get from DICOM header") && click(accepted, "OK");
        });
        QVERIFY2(acceptedResult != kStillOpen, "OK did not end the dialog");
        QCOMPARE(acceptedResult, int(QDialog::Accepted));
        QCOMPARE(doses, QList<double>{500});
        QCOMPARE(model, 1);

        DosesMuGray cancelled(study.dcms(), study.count(), &doses, &model);
        const int cancelledResult =
            execBounded(cancelled, [&] { return click(cancelled, "Cancel"); });
        QVERIFY2(cancelledResult != kStillOpen, "Cancel did not end the dialog");
        QCOMPARE(cancelledResult, int(QDialog::Rejected));
    }

private:
    // What execBounded returns for a dialog that its action left open.
    static const int kStillOpen = -1;

    // Warns and returns false when no button has that text, so execBounded ends the dialog at once
    // instead of waiting for the watchdog.
    static bool click(QWidget& dialog, const QString& text)
    {
        QPushButton* button = byText<QPushButton>(dialog, text);
        if (!button) qWarning("no button %s", qPrintable(text));
        if (button) button->click();
        return button;
    }

    // Runs dialog.exec() with `act` run once its loop runs. A dialog that is
    // still open 5 s later (a click that missed) ends with kStillOpen instead
    // of hanging until the test's time-out.
    static int execBounded(QDialog& dialog, const std::function<bool()>& act)
    {
        // Posted before exec(), the zero-time shot runs inside the dialog's own loop, so the
        // clicks reach a running dialog.
        QTimer::singleShot(0, &dialog, [&dialog, act] {
            if (!act()) dialog.done(kStillOpen);
        });
        // The watchdog lives in this frame and is destroyed on return, so it can never fire into a
        // later test.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, &dialog, [&dialog] {
            qWarning("the dialog was still open after 5 s");
            dialog.done(kStillOpen);
        });
        watchdog.start(5000);
        return dialog.exec();
    }
};

QTEST_MAIN(TestDosesMuGray)
#include "tst_dosesmugray.moc"
