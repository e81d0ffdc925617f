#pragma once

#include <chrono>

class QWidget;

namespace dravion::gui {

// Paints the window at most once every `interval`. A window fed a thousand records a second
// would otherwise paint for each of them, far more often than a screen shows and at a cost
// greater than taking them in. An update asked for sooner than `interval` after the last paint
// waits for the rest of it, and everything changed meanwhile is painted with it: the controls'
// contents are always current, their pixels lag by at most one interval. A window that paints
// less often than that paints at once.
void limitFrameRate(QWidget* window, std::chrono::milliseconds interval);

} // namespace dravion::gui
