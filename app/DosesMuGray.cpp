#include "DosesMuGray.h"

DosesMuGray::DosesMuGray(DcmFileFormat** dcms, int fileCount, QList<double>* doses, int* model)
    : dcms(dcms), fileCount(fileCount), doses(doses), model(model)
{
}
void DosesMuGray::extract() {}
void DosesMuGray::okay() {}
void DosesMuGray::cancel() { reject(); }
