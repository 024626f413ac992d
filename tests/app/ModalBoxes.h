#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

// Answers the modal windows that come up while it lives. Every message box
// is recorded (icon, title, text) and closed with `answer` (or its escape
// button when it lacks that one); any other modal window goes to `other`.
class ModalBoxes : public QObject
{
public:
    struct Box {
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };

    explicit ModalBoxes(QMessageBox::StandardButton answer = QMessageBox::Ok)
        : answer(answer)
    {
        connect(&timer, &QTimer::timeout, this, &ModalBoxes::poll);
        timer.start(5);
    }

    QList<Box> boxes;
    QMessageBox::StandardButton answer;
    std::function<void(QWidget*)> other;

    QStringList texts() const
    {
        QStringList out;
        for (const Box& box : boxes)
            out << box.text;
        return out;
    }

private:
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (QMessageBox* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.append({box->icon(), box->windowTitle(), box->text()});
            QAbstractButton* button = box->button(answer);
            if (!button)
                button = box->escapeButton();
            if (!button && !box->buttons().isEmpty())
                button = box->buttons().first();
            if (button)
                button->click();
        } else if (other) {
            other(modal);
        }
    }

    QTimer timer;
};
