/*
 * Qt Test suite that drives SelectFileDialog only through its child widgets, which it finds by
 * button text or by a combo box's first item. TestDialog replaces the file and study-directory
 * dialogs with preset answers and records each start directory it is asked for. initTestCase
 * builds the study trees once inside a temporary directory that every test shares. Each test
 * builds its own dialog over local lastDir and files variables, then checks the list rows, the
 * five-flag enablement string, lastDir and files.
 */
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>
#include <QtTest>

#include <sys/stat.h>

#include "DicomFixture.h"
#include "SelectFileDialog.h"

namespace {

// Answers the file and directory dialogs without showing them.
class TestDialog : public SelectFileDialog {
public:
    using SelectFileDialog::SelectFileDialog;
    // Returned whole by every chooseFiles call; an empty list behaves as a cancelled file dialog,
    // adding nothing and leaving lastDir alone.
    QStringList filesAnswer;
    // Returned by chooseStudyDirectory; pick can pass a null QString here to stand for a cancelled
    // directory dialog.
    QString studyAnswer;
    // Gets one entry per dialog request, in call order, so a test can check where each dialog
    // would have opened.
    QStringList startDirs;

protected:
    QStringList chooseFiles(const QString& startDir) override
    {
        startDirs << startDir;
        return filesAnswer;
    }
    QString chooseStudyDirectory(const QString& startDir) override
    {
        startDirs << startDir;
        return studyAnswer;
    }
};

// Writes a 2x2 DICOM image with pixel spacing 0.1 through the fixture and returns false on
// failure, so callers wrap it in QVERIFY.
bool writeDicom(const QString& path)
{
    fixture::DicomRecipe recipe;
    recipe.rows = 2;
    recipe.columns = 2;
    recipe.spacing(0.1);
    return fixture::write(recipe, path);
}

// Matches the whole label exactly and returns the first match, or nullptr when none matches;
// callers dereference the result at once.
QPushButton* button(QWidget& dialog, const QString& text)
{
    for (QPushButton* b : dialog.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// Finds a combo by its item 0, the caption entry, so a real choice starts at index 1 and index 0
// means nothing is chosen.
QComboBox* combo(QWidget& dialog, const QString& caption)
{
    for (QComboBox* box : dialog.findChildren<QComboBox*>())
        if (box->itemText(0) == caption) return box;
    return nullptr;
}

// Reads column 0 of the top-level items in display order from the first QTreeWidget under the
// dialog.
QStringList rows(QWidget& dialog)
{
    QTreeWidget* tree = dialog.findChild<QTreeWidget*>();
    QStringList out;
    for (int r = 0; r < tree->topLevelItemCount(); ++r) out << tree->topLevelItem(r)->text(0);
    return out;
}

// "Remove Clear OK Up Down" as on/off flags, e.g. "11101".
QString enablement(QWidget& dialog)
{
    QString out;
    for (const char* text : {"Remove", "Clear", "OK", "Up", "Down"})
        out += button(dialog, text)->isEnabled() ? '1' : '0';
    return out;
}

// Setting the current item is enough to re-evaluate the Remove, Up and Down flags that enablement
// reads.
void setCurrentRow(QWidget& dialog, int row)
{
    QTreeWidget* tree = dialog.findChild<QTreeWidget*>();
    tree->setCurrentItem(tree->topLevelItem(row));
}

}  // namespace

class TestSelectFileDialog : public QObject {
    Q_OBJECT

private:
    // Shared by all test functions and removed with its contents when the test object is
    // destroyed.
    QTemporaryDir dir;
    QString numbered;  // sub-directories "1" to "10", each with DICOM files x1 and x2
    QString central;   // "a" to "e" with 1 to 5 DICOM files, "f" empty
    QString marker;    // "1": a (not DICOM), b (DICOM); "2": a (DICOM)
    QString fifos;     // "1": a FIFO; "2": a FIFO a, b (DICOM)

    // Sets the three combos by index and asserts that Try is enabled before clicking it; a failed
    // QVERIFY returns only from this helper.
    void pick(TestDialog& dialog, const QString& study, int offset, int step, int index)
    {
        combo(dialog, "Subdir offset")->setCurrentIndex(offset);
        combo(dialog, "Subdir step")->setCurrentIndex(step);
        combo(dialog, "File index")->setCurrentIndex(index);
        QVERIFY(button(dialog, "Try")->isEnabled());
        dialog.studyAnswer = study;
        button(dialog, "Try")->click();
    }

private slots:
    // Runs once before the tests; automaticPick and
    // pickAppendsAfterExistingRowsAndCancelChangesNothing read the trees built here.
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QDir root(dir.path());
        numbered = dir.filePath("numbered");
        for (int i = 1; i <= 10; ++i) {
            const QString sub = QString("numbered/%1").arg(i);
            QVERIFY(root.mkpath(sub));
            QVERIFY(writeDicom(dir.filePath(sub + "/x1")));
            QVERIFY(writeDicom(dir.filePath(sub + "/x2")));
        }
        central = dir.filePath("central");
        const QString subs = "abcde";
        // For i = 2 this makes "central/c" holding f1 to f3, so "a" to "e" hold one to five files.
        for (int i = 0; i < subs.size(); ++i) {
            QVERIFY(root.mkpath("central/" + subs.mid(i, 1)));
            for (int f = 1; f <= i + 1; ++f)
                QVERIFY(writeDicom(dir.filePath(QString("central/%1/f%2").arg(subs[i]).arg(f))));
        }
        QVERIFY(root.mkpath("central/f"));
        marker = dir.filePath("marker");
        QVERIFY(root.mkpath("marker/1") && root.mkpath("marker/2"));
        // 200 bytes of 'x' give a regular file that is not DICOM, for the marker check.
        QVERIFY(fixture::writeBytes(dir.filePath("marker/1/a"), QByteArray(200, 'x')));
        QVERIFY(writeDicom(dir.filePath("marker/1/b")));
        QVERIFY(writeDicom(dir.filePath("marker/2/a")));
        fifos = dir.filePath("fifos");
        QVERIFY(root.mkpath("fifos/1") && root.mkpath("fifos/2"));
        // mkfifo returns 0 on success; the pipe is created but never opened, so the test itself
        // never blocks on it.
        QVERIFY(mkfifo(dir.filePath("fifos/1/a").toLocal8Bit().constData(), 0600) == 0);
        QVERIFY(mkfifo(dir.filePath("fifos/2/a").toLocal8Bit().constData(), 0600) == 0);
        QVERIFY(writeDicom(dir.filePath("fifos/2/b")));
    }

    // A null lastDir is replaced with the home directory at construction.
    void constructionStartsWithAnEmptyList()
    {
        QString lastDir;
        QStringList files;
        TestDialog dialog(&lastDir, &files);
        QCOMPARE(lastDir, QDir::homePath());
        QCOMPARE(dialog.windowTitle(), QString("Open.."));
        QVERIFY(!dialog.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
        QVERIFY(dialog.acceptDrops());
        QVERIFY(rows(dialog).isEmpty());
        QVERIFY(button(dialog, "Add")->isEnabled());
        QCOMPARE(enablement(dialog), QString("00000"));
        QVERIFY(!button(dialog, "Try")->isEnabled());
        // Caption plus six offsets and caption plus five steps; the data rows use offset index n
        // to skip n - 1 directories and step index n to advance n directories.
        QCOMPARE(combo(dialog, "Subdir offset")->count(), 7);
        QCOMPARE(combo(dialog, "Subdir step")->count(), 6);
        QCOMPARE(combo(dialog, "File index")->itemText(6), QString("Central"));
    }

    // Try needs a real choice in all three combos; moving any one back to its caption disables it
    // again.
    void tryNeedsAllThreeChoices()
    {
        QString lastDir = "/";
        QStringList files;
        TestDialog dialog(&lastDir, &files);
        QPushButton* tryButton = button(dialog, "Try");
        combo(dialog, "Subdir offset")->setCurrentIndex(1);
        combo(dialog, "Subdir step")->setCurrentIndex(1);
        QVERIFY(!tryButton->isEnabled());
        combo(dialog, "File index")->setCurrentIndex(6);
        QVERIFY(tryButton->isEnabled());
        combo(dialog, "Subdir step")->setCurrentIndex(0);
        QVERIFY(!tryButton->isEnabled());
        combo(dialog, "Subdir step")->setCurrentIndex(5);
        QVERIFY(tryButton->isEnabled());
    }

    void automaticPick_data()
    {
        QTest::addColumn<QString>("study");
        QTest::addColumn<int>("offset");  // combo indices
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("index");
        QTest::addColumn<QStringList>("picked");  // relative to the study

        // Directories sort by name, so "10" comes before "2".
        QTest::newRow("name order 1, 10, 2 .. 9")
            << "numbered" << 1 << 1 << 1 << QStringList{"1/x1", "10/x1", "2/x1", "3/x1", "4/x1",
                                                        "5/x1", "6/x1",  "7/x1", "8/x1", "9/x1"};
        // Offset index 2 skips one directory, so the walk starts at "10" and then takes every
        // second one: 10, 3, 5, 7, 9.
        QTest::newRow("offset 1, step 2: every second from the second")
            << "numbered" << 2 << 2 << 2 << QStringList{"10/x2", "3/x2", "5/x2", "7/x2", "9/x2"};
        // Skipping five of 1, 10, 2, 3, 4, 5 lands on "5"; five more steps pass the tenth and last
        // directory.
        QTest::newRow("offset 5, step 5") << "numbered" << 6 << 5 << 1 << QStringList{"5/x1"};
        QTest::newRow("index past every directory's files")
            << "numbered" << 1 << 1 << 3 << QStringList();
        // The central file counts 1 to 5 give f1, f1, f2, f2, f3, which is the lower middle file
        // for even counts; the empty "f" adds nothing.
        QTest::newRow("central of 1 to 5 files, none of an empty directory")
            << "central" << 1 << 1 << 6 << QStringList{"a/f1", "b/f1", "c/f2", "d/f2", "e/f3"};
        QTest::newRow("index 3 where some directories have fewer")
            << "central" << 1 << 1 << 3 << QStringList{"c/f3", "d/f3", "e/f3"};
        QTest::newRow("offset beyond the last directory")
            << "central" << 6 << 1 << 1 << QStringList();
        // In "1" the indexed file is "a", which is not DICOM; "b" is not taken in its place.
        QTest::newRow("picked file without the marker, another with it")
            << "marker" << 1 << 1 << 1 << QStringList{"2/a"};
        // Opening a FIFO for the marker would wait for a writer for good.
        QTest::newRow("a FIFO is no file of its directory")
            << "fifos" << 1 << 1 << 1 << QStringList{"2/b"};
    }
    // One directory dialog is opened at "/start". Every picked path is the study directory plus
    // the relative path from the data row.
    void automaticPick()
    {
        QFETCH(QString, study);
        QFETCH(int, offset);
        QFETCH(int, step);
        QFETCH(int, index);
        QFETCH(QStringList, picked);

        QString lastDir = "/start";
        QStringList files;
        TestDialog dialog(&lastDir, &files);
        const QString studyDir = dir.filePath(study);
        pick(dialog, studyDir, offset, step, index);

        QStringList expected;
        for (const QString& p : picked) expected << studyDir + "/" + p;
        QCOMPARE(rows(dialog), expected);
        QCOMPARE(dialog.startDirs, QStringList("/start"));
        // A pick that finds nothing leaves lastDir alone; otherwise lastDir becomes the study
        // directory. The last row is current, so Down stays off, and Up is on only when there are
        // at least two rows.
        if (picked.isEmpty()) {
            QCOMPARE(lastDir, QString("/start"));
            QCOMPARE(enablement(dialog), QString("00000"));
        } else {
            QCOMPARE(lastDir, studyDir);
            // The last row is current.
            QCOMPARE(enablement(dialog), picked.size() > 1 ? QString("11110") : QString("11100"));
        }
    }

    // Add sets lastDir to the directory of the chosen file, here "/somewhere".
    void pickAppendsAfterExistingRowsAndCancelChangesNothing()
    {
        QString lastDir = "/start";
        QStringList files;
        TestDialog dialog(&lastDir, &files);
        dialog.filesAnswer = QStringList{"/somewhere/first.dcm"};
        button(dialog, "Add")->click();
        QCOMPARE(lastDir, QString("/somewhere"));

        pick(dialog, QString(), 1, 1, 1);  // the directory dialog cancelled
        QCOMPARE(rows(dialog), QStringList{"/somewhere/first.dcm"});
        QCOMPARE(lastDir, QString("/somewhere"));

        pick(dialog, marker, 1, 1, 1);
        QCOMPARE(rows(dialog), (QStringList{"/somewhere/first.dcm", marker + "/2/a"}));
        // Up and Down recomputed for the new last row.
        QCOMPARE(enablement(dialog), QString("11110"));
    }

    // Flags are in the order Remove Clear OK Up Down; a cancelled Add keeps every flag off.
    void buttonsFollowTheList()
    {
        QString lastDir = "/start";
        QStringList files;
        TestDialog dialog(&lastDir, &files);
        dialog.filesAnswer.clear();
        button(dialog, "Add")->click();  // cancelled
        QCOMPARE(enablement(dialog), QString("00000"));
        QCOMPARE(lastDir, QString("/start"));

        dialog.filesAnswer = QStringList{"/d1/a", "/d2/b"};
        button(dialog, "Add")->click();
        // Both Adds opened at "/start" because the cancelled one did not move lastDir; lastDir now
        // follows the last chosen file, "/d2/b".
        QCOMPARE(lastDir, QString("/d2"));
        QCOMPARE(dialog.startDirs, (QStringList{"/start", "/start"}));
        QCOMPARE(enablement(dialog), QString("11110"));  // second (last) row current
        setCurrentRow(dialog, 0);
        QCOMPARE(enablement(dialog), QString("11101"));

        dialog.filesAnswer = QStringList{"/d3/c"};
        button(dialog, "Add")->click();
        // Row 1 of three is in the middle, so both Up and Down are on.
        setCurrentRow(dialog, 1);
        QCOMPARE(enablement(dialog), QString("11111"));

        // Moving keeps the same row current, so it can be moved again.
        button(dialog, "Down")->click();
        QCOMPARE(rows(dialog), (QStringList{"/d1/a", "/d3/c", "/d2/b"}));
        QCOMPARE(enablement(dialog), QString("11110"));
        button(dialog, "Up")->click();
        button(dialog, "Up")->click();
        QCOMPARE(rows(dialog), (QStringList{"/d2/b", "/d1/a", "/d3/c"}));
        QCOMPARE(enablement(dialog), QString("11101"));

        // Removing the last row makes the new last row current.
        setCurrentRow(dialog, 2);
        button(dialog, "Remove")->click();
        QCOMPARE(rows(dialog), (QStringList{"/d2/b", "/d1/a"}));
        QCOMPARE(dialog.findChild<QTreeWidget*>()->currentItem()->text(0), QString("/d1/a"));
        QCOMPARE(enablement(dialog), QString("11110"));
        // Removing the first row makes its follower current.
        setCurrentRow(dialog, 0);
        button(dialog, "Remove")->click();
        QCOMPARE(rows(dialog), QStringList{"/d1/a"});
        QCOMPARE(enablement(dialog), QString("11100"));
        button(dialog, "Remove")->click();
        QCOMPARE(enablement(dialog), QString("00000"));

        dialog.filesAnswer = QStringList{"/d1/a", "/d1/b"};
        button(dialog, "Add")->click();
        button(dialog, "Clear")->click();
        QVERIFY(rows(dialog).isEmpty());
        QCOMPARE(enablement(dialog), QString("00000"));
    }

    // show() makes the isVisible check meaningful. Rows are appended after the existing "earlier"
    // entry, and the duplicate "/d/a" is kept.
    void okAppendsEveryRowAndCloses()
    {
        QString lastDir = "/start";
        QStringList files{"earlier"};
        TestDialog dialog(&lastDir, &files);
        dialog.show();
        dialog.filesAnswer = QStringList{"/d/a", "/d/b", "/d/a"};
        button(dialog, "Add")->click();
        button(dialog, "OK")->click();
        QCOMPARE(files, (QStringList{"earlier", "/d/a", "/d/b", "/d/a"}));
        QVERIFY(!dialog.isVisible());
    }

    // exec runs a local event loop; the zero-delay timer fires inside it, adds a file and rejects.
    // files stays empty, but lastDir still follows the Add.
    void closingWithoutOkHandsNothingOver()
    {
        QString lastDir = "/start";
        QStringList files;
        TestDialog dialog(&lastDir, &files);
        QTimer::singleShot(0, &dialog, [&] {
            dialog.filesAnswer = QStringList{"/kept/a"};
            button(dialog, "Add")->click();
            dialog.reject();  // as Escape or the close button do
        });
        // Should the step above miss, exec would wait until the test's timeout.
        bool stuck = false;
        // Parented to the dialog, so this timer is discarded with it if exec returns first.
        QTimer::singleShot(10000, &dialog, [&] {
            stuck = dialog.isVisible();
            dialog.done(QDialog::Rejected);
        });
        const int result = dialog.exec();
        QVERIFY2(!stuck, "the dialog was still open 10 s after it should have closed");
        QCOMPARE(result, int(QDialog::Rejected));
        QVERIFY(files.isEmpty());
        QCOMPARE(lastDir, QString("/kept"));
    }

    void dropsKeepTheUrlOrder()
    {
        // A separate temporary directory keeps these plain, non-DICOM files out of the shared
        // study trees.
        QTemporaryDir drop;
        QVERIFY(drop.isValid());
        QDir d(drop.path());
        QVERIFY(d.mkpath("folder/sub"));
        for (const char* name :
             {"folder/c", "folder/B", "folder/a", "folder/.hidden", "folder/sub/inner", "single"})
            QVERIFY(fixture::writeBytes(drop.filePath(name), "x"));
        QVERIFY(mkfifo(drop.filePath("folder/pipe").toLocal8Bit().constData(), 0600) == 0);
        QVERIFY(mkfifo(drop.filePath("pipe").toLocal8Bit().constData(), 0600) == 0);

        QString lastDir = "/start";
        QStringList files;
        TestDialog dialog(&lastDir, &files);

        QMimeData text;
        text.setText("no urls");
        QDragEnterEvent refused(QPoint(1, 1), Qt::CopyAction | Qt::LinkAction, &text,
                                Qt::LeftButton, Qt::NoModifier);
        // Ignored before sending, so an accepted state can only come from the dialog's handler.
        refused.ignore();
        QApplication::sendEvent(&dialog, &refused);
        QVERIFY(!refused.isAccepted());

        QMimeData urls;
        urls.setUrls({QUrl::fromLocalFile(drop.filePath("single")),
                      QUrl::fromLocalFile(drop.filePath("folder")),
                      QUrl("http://example.invalid/x.dcm"),
                      QUrl::fromLocalFile(drop.filePath("missing")),
                      QUrl::fromLocalFile(drop.filePath("pipe"))});
        // Drops are taken as links; a drag carrying URLs is accepted even though some of them
        // cannot be used.
        QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction | Qt::LinkAction, &urls, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(&dialog, &enter);
        QVERIFY(enter.isAccepted());
        QCOMPARE(enter.dropAction(), Qt::LinkAction);

        // The http URL, the missing path and the top-level FIFO add no rows; "single" keeps its
        // URL position ahead of the folder's contents.
        QDropEvent dropEvent(QPointF(1, 1), Qt::LinkAction, &urls, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&dialog, &dropEvent);
        // Directory entries by name ignoring case; no hidden files, no recursion,
        // no FIFO (the loader would wait on it for a writer).
        const QString folder = QFileInfo(drop.filePath("folder")).absoluteFilePath();
        // The folder path is made absolute, while "single" is compared through filePath as given.
        QCOMPARE(rows(dialog), (QStringList{drop.filePath("single"), folder + "/a", folder + "/B",
                                            folder + "/c"}));
        // lastDir ends at the folder, the directory of the last row added, "c".
        QCOMPARE(lastDir, folder);
        QCOMPARE(enablement(dialog), QString("11110"));
    }
};

// QTEST_MAIN supplies main with the application object the widgets need; the .moc include is
// required because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestSelectFileDialog)
#include "tst_selectfiledialog.moc"
