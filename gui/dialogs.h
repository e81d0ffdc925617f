#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace dravion::gui {

// The one seam through which every box the tools show passes: a message box (one OK button,
// the program's name as caption, details below the text when there are any) and the error box
// for a failure raised inside a handler. Tests replace the presenter to read what was shown
// instead of blocking on a modal box.
enum class BoxKind
{
    Message,
    Error
};

// `informativeText` is the box's details below its text ("Connection failed!" names the address
// and port tried and the system's reason); empty when the box has none.
using BoxPresenter = std::function<void(BoxKind kind, const QString& caption, const QString& text,
                                        const QString& informativeText)>;

// Installs a presenter and returns the one it replaces; an empty presenter restores the modal
// boxes.
BoxPresenter setBoxPresenter(BoxPresenter presenter);

void showMessage(const QString& caption, const QString& text,
                 const QString& informativeText = QString());
void showError(const QString& caption, const QString& text);

// Runs a handler; a Failure it raises ends it there and is shown in the error box.
void runHandler(const QString& caption, const std::function<void()>& handler);

// A window's handler as the function to connect its signal to: it runs through runHandler, with
// the window's program name as the box's caption. Every handler of both windows is connected this
// way, so that a Failure raised inside one (a number or hex text that fails to parse, an empty
// address, a list read with no line selected) ends that handler where it was raised, keeps what it
// changed before, and shows in the error box; it never unwinds into the event loop.
template <typename Window> auto asHandler(Window* window, void (Window::*handler)())
{
    return [window, handler] {
        runHandler(Window::programName, [window, handler] { (window->*handler)(); });
    };
}
// The seam of the save dialog: asks where to save, starting from `suggestedPath`; gives the
// chosen path, or an empty text when the user cancels. `filter` is the dialog's list of file
// types ("Text files (*.txt)"). Tests replace the asker to answer without a dialog.
using SavePathAsker = std::function<QString(QWidget* parent, const QString& caption,
                                            const QString& suggestedPath, const QString& filter)>;

// Installs an asker and returns the one it replaces; an empty asker restores the save dialog.
SavePathAsker setSavePathAsker(SavePathAsker asker);

QString askSavePath(QWidget* parent, const QString& caption, const QString& suggestedPath,
                    const QString& filter);

} // namespace dravion::gui
