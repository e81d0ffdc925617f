#include "gui/anchors.h"

#include <QEvent>
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <algorithm>

namespace dravion::gui {

namespace {

// Places the anchored controls each time the window's size changes, from their places at the
// form's size; nothing accumulates, so any size and the way back give the same places.
class EdgeFollower : public QObject
{
public:
    EdgeFollower(QMainWindow* window, const QList<Anchor>& anchors)
        : QObject(window), window_(window), designed_(window->size())
    {
        for (const Anchor& anchor : anchors)
            controls_.append({anchor.control, anchor.control->geometry(), anchor.edges});
        window->setMinimumSize(designed_);
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == window_ && event->type() == QEvent::Resize)
            follow();
        return QObject::eventFilter(watched, event);
    }

private:
    struct Control
    {
        QPointer<QWidget> widget;
        QRect designed;
        EdgeShares edges;
    };

    void follow()
    {
        // Never less than the form's size: the smallest size holds.
        const int dx = std::max(0, window_->width() - designed_.width());
        const int dy = std::max(0, window_->height() - designed_.height());
        // Neighbours with the same share get the same rounded offset, so edges that meet in the
        // form still meet.
        const auto offset = [](double share, int change) { return int(share * change + 0.5); };
        for (const Control& c : std::as_const(controls_)) {
            if (!c.widget)
                continue;
            const int left = c.designed.left() + offset(c.edges.left, dx);
            const int top = c.designed.top() + offset(c.edges.top, dy);
            if (c.edges.left == c.edges.right && c.edges.top == c.edges.bottom) {
                // A control that only moves keeps the size it has (a label sized to its text).
                c.widget->move(left, top);
                continue;
            }
            const int right = c.designed.right() + offset(c.edges.right, dx);
            const int bottom = c.designed.bottom() + offset(c.edges.bottom, dy);
            c.widget->setGeometry(QRect(QPoint(left, top), QPoint(right, bottom)));
        }
    }

    QMainWindow* window_;
    QSize designed_;
    QList<Control> controls_;
};

} // namespace

void anchorToEdges(QMainWindow* window, const QList<Anchor>& anchors)
{
    new EdgeFollower(window, anchors);
}

} // namespace dravion::gui
