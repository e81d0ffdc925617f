#pragma once

#include "gui/dialogs.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace dravion::support {

class WindowDriver;

// A presenter installed on the tools' box seam for as long as this lives; the one it replaced
// comes back afterwards. Scopes nest: one that ends while a later one still lives ends the program
// (the later one would be left replaced by an earlier presenter).
class BoxPresenterScope
{
public:
    explicit BoxPresenterScope(gui::BoxPresenter presenter);
    ~BoxPresenterScope();
    BoxPresenterScope(const BoxPresenterScope&) = delete;
    BoxPresenterScope& operator=(const BoxPresenterScope&) = delete;

private:
    gui::BoxPresenter previous_;
    int depth_;
};

struct ShownBox
{
    gui::BoxKind kind;
    QString caption;
    QString text;
    QString details; // the box's informative text below its text
    // The window as it was when the box came up.
    QString statusWhenShown;
    QStringList linesWhenShown; // of the list named to the recorder
};

// Records every box shown while it lives instead of showing it. With a window, each box notes the
// window's status line at that moment, and the lines of `notedList` when one is named.
class BoxRecorder
{
public:
    explicit BoxRecorder(const WindowDriver* window = nullptr, const QString& notedList = {});

    const QList<ShownBox>& shown() const { return shown_; }
    QStringList texts() const;
    void clear() { shown_.clear(); }

    bool isEmpty() const { return shown_.isEmpty(); }
    qsizetype size() const { return shown_.size(); }
    const ShownBox& operator[](qsizetype i) const { return shown_[i]; }
    const ShownBox& first() const { return shown_.first(); }
    const ShownBox& last() const { return shown_.last(); }
    QList<ShownBox>::const_iterator begin() const { return shown_.begin(); }
    QList<ShownBox>::const_iterator end() const { return shown_.end(); }

private:
    QList<ShownBox> shown_;
    BoxPresenterScope scope_;
};

} // namespace dravion::support
