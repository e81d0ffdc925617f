/*
 * Each box is noted, then holds its caller in a nested event loop until the test's condition or
 * the time limit ends it.
 */
#include "tests/support/nestedboxes.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QTimer>

namespace dravion::support {

bool runNestedLoopUntil(const std::function<bool()>& done)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer latest;
    latest.setSingleShot(true);
    QObject::connect(&latest, &QTimer::timeout, &loop, &QEventLoop::quit);
    // aboutToBlock comes when the loop has run out of work and is about to wait.
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     &loop, [&] {
                         if (done())
                             loop.quit();
                     });
    latest.start(5000);
    loop.exec();
    return done();
}

NestedBoxes::NestedBoxes()
    : scope_([this](gui::BoxKind kind, const QString&, const QString& text, const QString&) {
          // A box opened while this one is open is appended: keep the place.
          const qsizetype place = boxes.size();
          boxes.append({kind, text});
          if (whenOpen)
              whenOpen(text);
          // The loop runs before boxes[place] is looked up, so entries appended meanwhile cannot
          // leave a stale reference.
          boxes[place].closedByCondition = runNestedLoopUntil(closeWhen);
      })
{
}

} // namespace dravion::support
