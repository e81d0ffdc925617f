#pragma once

#include "gui/readerconnection.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <span>

class QAbstractItemView;
class QLabel;
class QLineEdit;
class QPushButton;

namespace dravion::support {

// Drives a tool's real window through the names of its controls, as the user would: the
// connection boxes and button, the status line, the lists and the edit boxes. The tests, the fuzz
// targets and the screenshots reach both windows this way. It checks nothing itself: waits say
// whether what they waited for came, and the caller decides what a failure means.
class WindowDriver
{
public:
    // What to do when the window has no control of a name asked for; it must not return (the
    // default ends the program with the text through qFatal).
    using MissingControl = std::function<void(const QString& text)>;

    // How the address and port get into their boxes and "Connect" is pressed: the texts set and
    // the button's click() run, or, as the user does it, the texts typed key by key over what the
    // boxes held and the button clicked with the mouse.
    enum class Entry
    {
        Set,
        Typed
    };

    explicit WindowDriver(QWidget* window = nullptr, MissingControl missing = {});

    QWidget* driven() const { return window_; }

    template <typename T = QWidget> T* find(const QString& name) const
    {
        T* found = window_->findChild<T*>(name);
        if (!found)
            missingControl(name);
        return found;
    }
    QLineEdit* edit(const QString& name) const;
    QPushButton* button(const QString& name) const;
    QAbstractItemView* list(const QString& name) const;
    QLabel* statusPanel() const;
    QString status() const;
    // The window's connection to the reader.
    ReaderConnection& connection() const;

    // The lines a list shows, top to bottom.
    QStringList lines(const QString& list) const;
    QString line(const QString& list, int row) const;
    int rowCount(const QString& list) const;
    // The texts of the edit boxes, in the order named.
    QStringList texts(std::span<const char* const> boxes) const;

    // Types the text key by key into the box, over what it held.
    void type(const QString& box, const QString& text) const;
    // A left-button click on the control, as the user makes it.
    void click(const QString& control) const;
    // A click on a line of a list, as the user makes it (with Ctrl: the click that unselects a
    // selected line); the list scrolls to the line first. False when the line is not shown.
    bool clickLine(const QString& list, int row, Qt::KeyboardModifiers modifiers = {}) const;

    // 127.0.0.1 and the port into the address and port boxes.
    void enterAddress(quint16 port, Entry entry = Entry::Set) const;
    // The address and port entered, then "Connect" pressed.
    void startConnect(quint16 port, Entry entry = Entry::Set) const;
    // Runs the event loop until the status line reads the text; false if it did not in time.
    bool waitForStatus(const QString& text, int timeoutMs = 5000) const;
    // startConnect(), then waits for "connected!".
    bool connectTo(quint16 port, int timeoutMs = 5000, Entry entry = Entry::Set) const;

protected:
    void drive(QWidget* window) { window_ = window; }

private:
    void missingControl(const QString& name) const;

    QWidget* window_ = nullptr;
    MissingControl missing_;
};

} // namespace dravion::support
