#pragma once

#include <QList>

class QMainWindow;
class QWidget;

namespace dravion::gui {

// How far each edge of a control follows the window once the window is larger than the size its
// form gives it: 0 keeps the edge where the form puts it, 1 moves it by the whole change, a share
// in between splits the change between neighbours (two lists one above the other). Shares are of
// the window's change in width (left, right) and in height (top, bottom); a control's place is
// relative to its parent, so a control inside a group that moves keeps shares of 0 to move with
// it.
struct EdgeShares
{
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

struct Anchor
{
    QWidget* control;
    EdgeShares edges;
};

// Lets the window grow from the size its form gives it: the anchored controls follow the
// window's edges by their shares of the change, every other control keeps its place. The form's
// size becomes the window's smallest size, and at that size every control is where the form puts
// it. Call once the controls have their final places (after finishWindow).
void anchorToEdges(QMainWindow* window, const QList<Anchor>& anchors);

} // namespace dravion::gui
