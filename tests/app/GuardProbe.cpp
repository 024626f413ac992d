#include <QAbstractButton>
#include <QApplication>
#include <QGenericPlugin>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <stdexcept>

// A Qt plugin that tst_guardedapplication has the program load (through
// QT_PLUGIN_PATH and QT_QPA_GENERIC_PLUGINS), so that the test sees the
// program's own application object at work. Once the program delivers
// events, a queued call throws. An application that guards its event
// deliveries answers with a box, which the probe writes to stdout as
// "<icon>|<title>|<text>" and closes; back in the program's main event loop
// the probe quits it, so the program ends with 0. A plain QApplication ends
// on the throw instead.
class GuardProbe : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "GuardProbe.json")

public:
    QObject* create(const QString&, const QString&) override
    {
        // The application deletes it with its other generic plugins' objects.
        QObject* probe = new QObject;
        QTimer* poll = new QTimer(probe);
        connect(poll, &QTimer::timeout, probe, [poll, boxSeen = false]() mutable {
            QWidget* modal = QApplication::activeModalWidget();
            if (!boxSeen) {
                QMessageBox* box = qobject_cast<QMessageBox*>(modal);
                if (!box || !box->isVisible()) return;
                boxSeen = true;
                std::printf("%d|%s|%s\n", int(box->icon()), qPrintable(box->windowTitle()),
                            qPrintable(box->text()));
                std::fflush(stdout);
                if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                    ok->click();
                else
                    box->reject();
                return;
            }
            // Only app.exec()'s loop runs: quitting ends the program's main.
            if (!modal && QThread::currentThread()->loopLevel() == 1) {
                poll->stop();
                QCoreApplication::quit();
            }
        });
        // Posted now, while the application is being made; delivered once the
        // program processes events.
        QMetaObject::invokeMethod(
            probe,
            [poll] {
                poll->start(10);
                throw std::runtime_error("probe");
            },
            Qt::QueuedConnection);
        return probe;
    }
};

#include "GuardProbe.moc"
