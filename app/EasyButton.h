#pragma once

#include <QPushButton>
#include <QString>

// An icon-only 48 x 48 push button that names itself in the status bar when
// the mouse enters it and reports its id when clicked.
class EasyButton : public QPushButton {
    Q_OBJECT

public:
    // id is a measurement-kind button id, 0 for the other buttons.
    EasyButton(const QString& iconPath, const QString& hint, int id);
    ~EasyButton() override;

signals:
    void hoveredSignal(QString txt);
    void clickedSignal(int id);

protected:
    void enterEvent(QEvent* event) override;

private slots:
    void clickedSlot();

private:
    QString hint;
    int id;
};
