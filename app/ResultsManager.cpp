#include "ResultsManager.h"

ResultsManager::ResultsManager() : lastKind(0) {}
ResultsManager::~ResultsManager() { qDeleteAll(entries); }
void ResultsManager::addResultSlot(Measurement, QStringList* resl) { entries.append(resl); }
QString ResultsManager::chooseExportFile(const QString&) { return {}; }
void ResultsManager::removeSlot() {}
void ResultsManager::exportSlot() {}
void ResultsManager::rootClickedSlot() {}
void ResultsManager::updateRootSlot() {}
