#pragma once

// Boxes that behave as modal boxes do: while a box is open the thread's events go on being
// dispatched, in an event loop nested inside the handler that showed the box, so whatever the
// reader sends meanwhile is handled there and then.
#include "tests/support/boxrecorder.h"

#include <QList>
#include <QString>

#include <functional>

namespace dravion::support {

// Runs a nested event loop until `done` holds, checked each time the loop has dispatched
// everything waiting, or for five seconds at the latest. True when `done` held.
bool runNestedLoopUntil(const std::function<bool()>& done);

// The tools' box seam with such boxes, for as long as it lives. A box stays open until the test's
// condition holds.
class NestedBoxes
{
public:
    struct Box
    {
        gui::BoxKind kind;
        QString text;
        // False when the condition did not come true while the box was open.
        bool closedByCondition = false;
    };

    // Runs once when a box has come up (e.g. the reader sends something now).
    std::function<void(const QString& text)> whenOpen;
    // The box closes once this holds.
    std::function<bool()> closeWhen = [] { return true; };

    QList<Box> boxes;

    NestedBoxes();

private:
    BoxPresenterScope scope_;
};

} // namespace dravion::support
