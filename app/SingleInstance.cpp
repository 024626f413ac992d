/*
 * Lets one Tovasi run per user. The key is "Tovasi-" followed by the POSIX real user id on Unix,
 * or 0 elsewhere, and the claim succeeds only for the process whose create() makes the keyed
 * segment.
 */
#include "SingleInstance.h"

#include <QMessageBox>
#include <QSharedMemory>
#include <QString>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

QString singleInstanceKey(unsigned long long userId)
{
    return QString("Tovasi-%1").arg(userId);
}

QString singleInstanceKey()
{
#ifdef Q_OS_UNIX
    return singleInstanceKey(getuid());
#else
    // Elsewhere (Windows) Qt's segments belong to the user's session already.
    return singleInstanceKey(0);
#endif
}

bool claimSingleInstance(QSharedMemory& guard, const QString& key)
{
    guard.setKey(key);
    if (guard.attach()) guard.detach();
    return guard.create(1, QSharedMemory::ReadWrite);
}

void warnAlreadyRunning()
{
    QMessageBox::warning(nullptr, "Tovasi", "Tovasi is already running!", QMessageBox::Ok,
                         QMessageBox::NoButton);
}
