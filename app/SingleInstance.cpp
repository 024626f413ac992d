#include "SingleInstance.h"

#include <QMessageBox>
#include <QSharedMemory>
#include <QString>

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
