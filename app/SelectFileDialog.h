#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QGroupBox;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// Modal dialog that assembles the ordered list of files of one study: by
// hand, by drops, or one file per sub-directory of a study directory. On OK
// the rows are appended to the caller's list; the caller's last directory is
// kept up to date. Both pointers must outlive the dialog and are not owned.
class SelectFileDialog : public QDialog {
    Q_OBJECT

public:
    SelectFileDialog(QString* lastDir, QStringList* files);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

    // The two questions put to the user through Qt's file dialogs; an empty
    // answer means cancelled. Tests override them to answer without a dialog.
    virtual QStringList chooseFiles(const QString& startDir);
    virtual QString chooseStudyDirectory(const QString& startDir);

private slots:
    void addSlot();
    void delSlot();
    void moveUpSlot();
    void moveDnSlot();
    void autoPickSlot();
    void clearSlot();
    void loadSlot();
    void updateUpAndDnSlot();
    void updateAutoTrySlot(int idx);

private:
    void createWidgets();
    void addFiles(const QStringList& paths);
    void setListButtonsEnabled(bool enabled);

    QString* lastDir;
    QStringList* files;
    QPushButton* addButton;
    QPushButton* removeButton;
    QPushButton* clearButton;
    QPushButton* upButton;
    QPushButton* downButton;
    QPushButton* okButton;
    QTreeWidget* tree;
    QTreeWidgetItem* lastItem;
    QGroupBox* groupBox;
    QComboBox* offsetCombo;
    QComboBox* stepCombo;
    QComboBox* indexCombo;
    QPushButton* tryButton;
};
