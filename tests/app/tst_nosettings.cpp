// The program keeps no settings: Qt's file dialogs, which keep the folders
// visited in the user's QtProject settings, must write nothing once the main
// window exists. HOME and XDG_CONFIG_HOME point at a temporary folder, set
// before the application object, so that a write would land there.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "MainWindow.h"
#include "ModalBoxes.h"
#include "ResultsManager.h"
#include "SelectFileDialog.h"

namespace {

QTemporaryDir* home = nullptr;

QStringList filesUnder(const QString& path)
{
    QStringList found;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) found << it.next();
    return found;
}

// Closes every file dialog as soon as it is up, and counts them.
struct DialogCloser : ModalBoxes {
    int closed = 0;
    DialogCloser()
    {
        other = [this](QWidget* modal) {
            if (qobject_cast<QFileDialog*>(modal)) ++closed;
            modal->close();
        };
    }
};

}  // namespace

class TestNoSettings : public QObject {
    Q_OBJECT

private slots:
    void fileDialogsWriteNothing();
};

void TestNoSettings::fileDialogsWriteNothing()
{
    const QString config = home->path() + "/.config";
    QVERIFY(QDir().mkpath(config));
    {
        // Control: a Qt file dialog left to itself writes the settings file
        // here, so the test would see a write.
        DialogCloser closer;
        QFileDialog::getOpenFileName(nullptr, "control", home->path());
        QCOMPARE(closer.closed, 1);
        QVERIFY2(QFileInfo::exists(config + "/QtProject.conf"),
                 qPrintable(filesUnder(home->path()).join(", ")));
        QVERIFY(QFile::remove(config + "/QtProject.conf"));
        QVERIFY(filesUnder(home->path()).isEmpty());
    }

    MainWindow window;
    DialogCloser closer;
    // The study selection dialog's two file dialogs.
    QString lastDir = home->path();
    QStringList files;
    SelectFileDialog select(&lastDir, &files);
    QVERIFY(QMetaObject::invokeMethod(&select, "addSlot"));
    QCOMPARE(closer.closed, 1);
    for (QComboBox* combo : select.findChildren<QComboBox*>()) combo->setCurrentIndex(1);
    QVERIFY(QMetaObject::invokeMethod(&select, "autoPickSlot"));
    QCOMPARE(closer.closed, 2);
    // The results manager's save dialog.
    ResultsManager results;
    results.addResultSlot(LDA, new QStringList{"LDA;", ";"});
    QPushButton* exportButton = nullptr;
    for (QPushButton* button : results.findChildren<QPushButton*>())
        if (button->text() == "export") exportButton = button;
    QVERIFY(exportButton);
    exportButton->click();
    QCOMPARE(closer.closed, 3);

    QCOMPARE(filesUnder(home->path()), QStringList());
    QVERIFY(files.isEmpty());
}

int main(int argc, char* argv[])
{
    QTemporaryDir dir;
    if (!dir.isValid()) qFatal("no temporary folder");
    home = &dir;
    qputenv("HOME", dir.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/.config").toLocal8Bit());
    // Caches and runtime files of the libraries below are not settings.
    qputenv("XDG_CACHE_HOME", (dir.path() + "-cache").toLocal8Bit());
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(icons);
    TestNoSettings test;
    const int failed = QTest::qExec(&test, argc, argv);
    QDir(dir.path() + "-cache").removeRecursively();
    return failed;
}

#include "tst_nosettings.moc"
