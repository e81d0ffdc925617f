#include "gui/framerate.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <limits>

namespace dravion::gui {

namespace {

// How long the event loop waits with nothing to do before a held-back update is painted.
constexpr std::chrono::milliseconds quietTime(2);
// A wait that long was the quiet time, give or take the timer's precision.
constexpr std::chrono::nanoseconds quietEnough = quietTime - std::chrono::microseconds(500);

// Holds back the window's update requests (the event in which it paints what is out of date)
// that come too soon after the last paint, and hands one over when the interval is up, or
// sooner when the event loop has had nothing to do for a moment: the changes are over, for now,
// and their frame need not wait. While one is held back the window asks for no other.
class FrameLimiter : public QObject
{
public:
    FrameLimiter(QWidget* window, std::chrono::milliseconds interval)
        : QObject(window), window_(window), interval_(interval)
    {
        for (QTimer* timer : {&held_, &quiet_}) {
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
            connect(timer, &QTimer::timeout, this, &FrameLimiter::deliver);
        }
        quiet_.setInterval(quietTime);
        // The loop is about to wait for events, and then has handled what came: it waited
        // quietly only when the quiet timer was what came.
        const QAbstractEventDispatcher* dispatcher =
            QAbstractEventDispatcher::instance(window->thread());
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
            if (holding_) {
                quiet_.start();
                blocked_.start();
            }
        });
        // Awake before the quiet time was up: something else came. (Windows' loop says it is
        // awake, once or more, before it handles what woke it, the quiet timer too; so the
        // wait's length tells.)
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] {
            if (quiet_.isActive() &&
                (!blocked_.isValid() || blocked_.nsecsElapsed() < quietEnough.count())) {
                quiet_.stop();
                blocked_.invalidate();
            }
        });
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != window_ || event->type() != QEvent::UpdateRequest || delivering_)
            return false;
        const qint64 interval = std::chrono::nanoseconds(interval_).count();
        const qint64 since =
            sinceLast_.isValid() ? sinceLast_.nsecsElapsed() : std::numeric_limits<qint64>::max();
        if (since >= interval) {
            sinceLast_.start();
            return false; // paints now
        }
        if (!holding_) {
            holding_ = true;
            held_.start(int((interval - since + 999'999) / 1'000'000));
        }
        return true;
    }

private:
    void deliver()
    {
        if (!holding_)
            return; // painted already
        holding_ = false;
        held_.stop();
        quiet_.stop();
        blocked_.invalidate();
        sinceLast_.start();
        delivering_ = true;
        QEvent update(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(window_, &update);
        delivering_ = false;
    }

    QWidget* window_;
    std::chrono::milliseconds interval_;
    QElapsedTimer sinceLast_;
    QElapsedTimer blocked_; // since the loop began to wait with a frame held back
    QTimer held_;
    QTimer quiet_;
    bool holding_ = false; // an update request is held back
    bool delivering_ = false;
};

} // namespace

void limitFrameRate(QWidget* window, std::chrono::milliseconds interval)
{
    new FrameLimiter(window, interval);
}

} // namespace dravion::gui
