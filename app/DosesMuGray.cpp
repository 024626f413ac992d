#include "DosesMuGray.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QTextDocument>

#include <dcmtk/dcmdata/dctagkey.h>

#include <cmath>

#include "DicomAccess.h"

namespace {

// Entrance Dose, in mGy.
const DcmTagKey kEntranceDoseTag(0x0040, 0x8302);

// The fit's logarithm needs doses above 0; the other models take 0.
bool doseValid(double dose, int model)
{
    if (!std::isfinite(dose)) return false;
    return model == 1 ? dose > 0 : dose >= 0;
}

}  // namespace

DosesMuGray::DosesMuGray(DcmFileFormat** dcms, int fileCount, QList<double>* doses, int* model)
    : QDialog(nullptr), dcms(dcms), fileCount(fileCount), doses(doses), model(model)
{
    QLabel* label = new QLabel(tr("Entrance dose (uGy):"));
    doseEdit = new QPlainTextEdit;
    extractButton = new QPushButton(tr("Get from DICOM header"));
    okButton = new QPushButton(tr("OK"));
    cancelButton = new QPushButton(tr("Cancel"));
    cancelButton->setDefault(true);

    QRadioButton* linear = new QRadioButton("Linear");
    QRadioButton* logarithmic = new QRadioButton("Logorithmic");
    QRadioButton* power = new QRadioButton("Power");
    // The ids are the linearization's model numbers.
    modelGroup = new QButtonGroup(this);
    modelGroup->addButton(linear, 0);
    modelGroup->addButton(logarithmic, 1);
    modelGroup->addButton(power, 2);
    modelGroup->setExclusive(true);
    linear->setChecked(true);

    QHBoxLayout* models = new QHBoxLayout;
    models->addWidget(linear);
    models->addWidget(logarithmic);
    models->addWidget(power);

    QGridLayout* grid = new QGridLayout;
    grid->addWidget(label, 0, 0);
    grid->addWidget(extractButton, 0, 1);
    grid->addWidget(doseEdit, 1, 0, 10, 2);
    grid->addLayout(models, 11, 0, 1, 2);
    grid->addWidget(new QWidget, 12, 0, 1, 2);
    grid->addWidget(okButton, 13, 0);
    grid->addWidget(cancelButton, 13, 1);
#ifndef Q_OS_WIN
    // The fixed-size frame hint below is honoured on Windows only; elsewhere
    // the layout holds the dialog at its natural size.
    grid->setSizeConstraint(QLayout::SetFixedSize);
#endif
    setLayout(grid);

    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setWindowTitle(tr("Incident dose"));

    connect(extractButton, &QPushButton::clicked, this, &DosesMuGray::extract);
    connect(okButton, &QPushButton::clicked, this, &DosesMuGray::okay);
    connect(cancelButton, &QPushButton::clicked, this, &DosesMuGray::cancel);
}

void DosesMuGray::extract()
{
    QString text;
    for (int i = 0; i < fileCount; ++i) {
        const double mGy = tagDouble(dcms[i], kEntranceDoseTag);
        if (std::isnan(mGy)) {
            QMessageBox::critical(this, tr("Error"),
                                  tr("Failed to extract dose values from the DICOM header!"),
                                  QMessageBox::Ok, QMessageBox::NoButton);
            return;
        }
        text += QString("%1\n").arg(mGy * 1000.0, 0, 'g', -1, QLatin1Char(' '));
    }
    doseEdit->setPlainText(text);
}

void DosesMuGray::okay()
{
    const QStringList lines = doseEdit->document()->toPlainText().split("\n", Qt::SkipEmptyParts);
    if (lines.size() != fileCount) {
        QMessageBox::warning(this, "Error",
                             "The number of dose values must be the same as the number of images!",
                             QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    *model = modelGroup->checkedId();
    for (const QString& line : lines) {
        // A line that is no number (a name, a decimal comma, a line of
        // blanks) is refused like any other invalid dose: read as 0 it would
        // silently become the calibration. Blanks around a number are fine.
        bool isNumber = false;
        const double dose = line.toDouble(&isNumber);
        doses->append(dose);
        if (!isNumber || !doseValid(dose, *model)) {
            QMessageBox::warning(this, "Error", "Invalid dose values!", QMessageBox::Ok,
                                 QMessageBox::NoButton);
            doses->clear();
            return;
        }
    }
    accept();
}

void DosesMuGray::cancel()
{
    reject();
}
