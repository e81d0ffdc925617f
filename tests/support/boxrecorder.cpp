/*
 * Scopes swap the presenter in and out like a stack, and the recorder is one such scope whose
 * presenter appends to a list.
 */
#include "tests/support/boxrecorder.h"

#include "tests/support/windowdriver.h"

namespace dravion::support {

namespace {

int openScopes = 0;

} // namespace

BoxPresenterScope::BoxPresenterScope(gui::BoxPresenter presenter)
    : previous_(gui::setBoxPresenter(std::move(presenter))), depth_(++openScopes)
{
}

// With two scopes open, the first has depth 1 while the count is 2, so ending it first stops the
// program here.
BoxPresenterScope::~BoxPresenterScope()
{
    if (depth_ != openScopes)
        qFatal("a box presenter scope ended while a later one was still open");
    --openScopes;
    gui::setBoxPresenter(std::move(previous_));
}

// `window` is kept as a pointer and has to outlive the recorder; `notedList` is copied into the
// presenter.
BoxRecorder::BoxRecorder(const WindowDriver* window, const QString& notedList)
    : scope_([this, window, notedList](gui::BoxKind kind, const QString& caption,
                                       const QString& text, const QString& details) {
          ShownBox box{kind, caption, text, details, {}, {}};
          if (window) {
              box.statusWhenShown = window->status();
              if (!notedList.isEmpty())
                  box.linesWhenShown = window->lines(notedList);
          }
          shown_.append(box);
      })
{
}

QStringList BoxRecorder::texts() const
{
    QStringList texts;
    for (const ShownBox& box : shown_)
        texts << box.text;
    return texts;
}

} // namespace dravion::support
