#pragma once

#include <QString>

#include <functional>

namespace dravion::gui {

// The one seam through which every box the tools show passes: a message box (one OK button,
// the program's name as caption) and the error box for a failure raised inside a handler. Tests
// replace the presenter to read what was shown instead of blocking on a modal box.
enum class BoxKind
{
    Message,
    Error
};

using BoxPresenter = std::function<void(BoxKind kind, const QString& caption, const QString& text)>;

// Installs a presenter and returns the one it replaces; an empty presenter restores the modal
// boxes.
BoxPresenter setBoxPresenter(BoxPresenter presenter);

void showMessage(const QString& caption, const QString& text);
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

} // namespace dravion::gui
