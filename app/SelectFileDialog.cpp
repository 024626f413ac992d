#include "SelectFileDialog.h"

SelectFileDialog::SelectFileDialog(QString* lastDir, QStringList* files)
    : lastDir(lastDir), files(files)
{
}
void SelectFileDialog::dragEnterEvent(QDragEnterEvent*) {}
void SelectFileDialog::dropEvent(QDropEvent*) {}
QStringList SelectFileDialog::chooseFiles(const QString&) { return {}; }
QString SelectFileDialog::chooseStudyDirectory(const QString&) { return {}; }
void SelectFileDialog::addSlot() {}
void SelectFileDialog::delSlot() {}
void SelectFileDialog::moveUpSlot() {}
void SelectFileDialog::moveDnSlot() {}
void SelectFileDialog::autoPickSlot() {}
void SelectFileDialog::clearSlot() {}
void SelectFileDialog::loadSlot() {}
void SelectFileDialog::updateUpAndDnSlot() {}
void SelectFileDialog::updateAutoTrySlot(int) {}
