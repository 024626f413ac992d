/*
 * Turns a click into a signal carrying the button's id, and mouse entry into one carrying its
 * hint.
 */
#include "EasyButton.h"

#include <QIcon>

EasyButton::EasyButton(const QString& iconPath, const QString& hint, int id)
    : QPushButton(QIcon(iconPath), QString(), nullptr), hint(hint), id(id)
{
    setIconSize(QSize(48, 48));
    setFixedSize(48, 48);
    connect(this, &EasyButton::clicked, this, &EasyButton::clickedSlot);
}

EasyButton::~EasyButton() = default;

void EasyButton::clickedSlot()
{
    emit clickedSignal(id);
}

void EasyButton::enterEvent(QEvent* event)
{
    emit hoveredSignal(hint);
    // Passed on after the hint so the button's own hover handling still runs.
    QPushButton::enterEvent(event);
}
