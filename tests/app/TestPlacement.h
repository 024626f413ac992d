#pragma once

#include <QMargins>

#include "WindowPlacement.h"

// The placement of a window whose window manager reports the frame the test
// sets in `reported` (null: none reported yet), late or never, where the
// test platform reports it at once.
class TestPlacement : public WindowPlacement {
public:
    using WindowPlacement::WindowPlacement;
    QMargins reported;

protected:
    QMargins reportedFrame() const override { return reported; }
};
