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

} // namespace dravion::gui
