#pragma once

#include <QDialog>
#include <QList>

class DcmFileFormat;
class QButtonGroup;
class QPlainTextEdit;
class QPushButton;

// Modal dialog asking for one entrance dose per loaded file (uGy) and the
// fit model of the linearization (0 linear, 1 logarithmic, 2 power).
// Accepted only when *doses holds exactly fileCount valid doses, dose i for
// file i, and *model is set; after a rejection the caller ignores both.
// dcms (fileCount files), doses and model belong to the caller.
class DosesMuGray : public QDialog {
    Q_OBJECT

public:
    DosesMuGray(DcmFileFormat** dcms, int fileCount, QList<double>* doses, int* model);

private slots:
    void extract();
    void okay();
    void cancel();

private:
    DcmFileFormat** dcms;
    int fileCount;
    QList<double>* doses;
    int* model;
    QPlainTextEdit* doseEdit;
    QButtonGroup* modelGroup;
    QPushButton* extractButton;
    QPushButton* cancelButton;
    QPushButton* okButton;
};
