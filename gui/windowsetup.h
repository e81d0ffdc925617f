#pragma once

#include <QMargins>
#include <QPalette>
#include <QPoint>
#include <QRect>
#include <QString>

class QLabel;
class QMainWindow;
class QStatusBar;
class QWidget;

namespace dravion::gui {

// What both windows do once their form is set up: the icon (from the installed theme, the
// built-in one standing in), the outer top-left corner on the screen (`place`, or moved just
// enough to fit the screen there, see placeOnScreen), the password boxes' mask,
// the captions fitted to the fonts at hand, the status line's panel and the accessible names
// after the labels. Returns the status panel.
QLabel* finishWindow(QMainWindow* window, QStatusBar* statusBar, const QString& iconName,
                     QPoint place);

// The outer top-left corner of a window whose outer frame would be `frame`: its own corner when
// the frame fits the available area (the screen less task bars and panels), otherwise moved just
// enough to fit it. Where the frame is larger than the area, its top or left edge goes to the
// area's, so that the title bar and the window's top-left corner stay on the screen.
QPoint placeOnScreen(const QRect& frame, const QRect& available);

// The frame the desktop puts around a window, as far as it can be known before the window is
// first shown: a border of 4 pixels and a title bar of 19 pixels above the top one.
inline constexpr QMargins expectedWindowFrame{4, 23, 4, 4};

// The status line's one panel: a plain text item in the status bar whose text is what screen
// readers read (a change of it is announced as a change of its name); starts with
// "disconnected".
QLabel* addStatusPanel(QStatusBar* statusBar);

// Gives a widget's background one of the system's colours (e.g. the info-tip colour of a list).
void useSystemBackground(QWidget* widget, QPalette::ColorRole systemRole);

// Tells how many entries a list holds ("1 tag", "12,345 tags") in its tooltip and to screen
// readers, without a visible control of its own.
void tellCount(QWidget* list, qint64 count, const QString& one, const QString& many);

// Names every edit box and list after its label, for screen readers.
void nameAfterLabels(QWidget* window);

// A caption as it is shown: the mnemonic marker "&" before a letter left out, "&&" shown as one
// "&". Every text for the user that names a control by its caption goes through this.
QString withoutMnemonics(const QString& caption);

// The password boxes of the window mask each character with "*", whatever the application's
// style would draw.
void maskWithStars(QWidget* window);

// Labels take the size of their text at their place, as classic labels do. A caption that the
// room its control has cannot hold in the font at hand (a fallback font wider than the one the
// layout was drawn with) is drawn narrower until it fits.
void fitCaptions(QWidget* window);

} // namespace dravion::gui
