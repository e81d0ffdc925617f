#pragma once

#include <QPalette>
#include <QPoint>

class QLabel;
class QMainWindow;
class QStatusBar;
class QWidget;

namespace dravion::gui {

// What both windows do once their form is set up: the icon (from the installed theme, the
// built-in one standing in), the outer top-left corner on the screen, the status line's panel
// and the accessible names after the labels. Returns the status panel.
QLabel* finishWindow(QMainWindow* window, QStatusBar* statusBar, const QString& iconName,
                     QPoint place);

// The status line's one panel: a plain text item in the status bar, so that screen readers read
// it; starts with "disconnected".
QLabel* addStatusPanel(QStatusBar* statusBar);

// Gives a widget's background one of the system's colours (e.g. the info-tip colour of a list).
void useSystemBackground(QWidget* widget, QPalette::ColorRole systemRole);

// Names every edit box and list after its label, for screen readers.
void nameAfterLabels(QWidget* window);

} // namespace dravion::gui
