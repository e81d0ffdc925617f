#pragma once

// Boxes that behave as modal boxes do: while a box is open the thread's events go on being
// dispatched, in an event loop nested inside the handler that showed the box, so whatever the
// reader sends meanwhile is handled there and then.
#include "gui/dialogs.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QList>
#include <QTimer>

#include <functional>

// Runs a nested event loop until `done` holds, checked each time the loop has dispatched
// everything waiting, or for five seconds at the latest. True when `done` held.
inline bool runNestedLoopUntil(const std::function<bool()>& done)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer latest;
    latest.setSingleShot(true);
    QObject::connect(&latest, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     &loop, [&] {
                         if (done())
                             loop.quit();
                     });
    latest.start(5000);
    loop.exec();
    return done();
}

// The tools' box seam with such boxes, for as long as it lives. A box stays open until the test's
// condition holds.
class NestedBoxes
{
public:
    struct Box
    {
        dravion::gui::BoxKind kind;
        QString text;
        // False when the condition did not come true while the box was open.
        bool closedByCondition = false;
    };

    // Runs once when a box has come up (e.g. the reader sends something now).
    std::function<void(const QString& text)> whenOpen;
    // The box closes once this holds.
    std::function<bool()> closeWhen = [] { return true; };

    QList<Box> boxes;

    NestedBoxes()
    {
        previous_ = dravion::gui::setBoxPresenter(
            [this](dravion::gui::BoxKind kind, const QString&, const QString& text) {
                // A box opened while this one is open is appended: keep the place.
                const qsizetype place = boxes.size();
                boxes.append({kind, text});
                if (whenOpen)
                    whenOpen(text);
                boxes[place].closedByCondition = runNestedLoopUntil(closeWhen);
            });
    }
    ~NestedBoxes() { dravion::gui::setBoxPresenter(std::move(previous_)); }
    NestedBoxes(const NestedBoxes&) = delete;
    NestedBoxes& operator=(const NestedBoxes&) = delete;

private:
    dravion::gui::BoxPresenter previous_;
};
