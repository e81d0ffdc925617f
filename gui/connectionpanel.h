#pragma once

#include "gui/dialogs.h"
#include "gui/readerconnection.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace dravion::gui {

// The controls of the "Connection" group and the status line that both windows own.
struct ConnectionWidgets
{
    QLineEdit* address = nullptr;
    QLineEdit* port = nullptr;
    QLineEdit* password = nullptr;
    QPushButton* button = nullptr;
    QLabel* status = nullptr;
};

// Hands the window's controls to the shared connection behaviour; boxes show `caption`.
ReaderConnection::Controls connectionControls(const ConnectionWidgets& widgets,
                                              const QString& caption);

// Return in the address, port or password box presses the connect button while `connection` is
// not connected; while it is, Return does nothing (only the button disconnects, so a new password
// typed and confirmed with Return does not drop the connection).
void pressOnReturn(const ConnectionWidgets& widgets, const ReaderConnection* connection);

// Closing the window drops the connection without running any handler: nothing of the window is
// shown or changed any more once it closes.
void abandonOnClose(QWidget* window, ReaderConnection* connection);

// The window's connection, `ClientSocket1`, as both tools make it: on the window's controls, with
// the program's name as the boxes' caption, Return in its boxes (pressOnReturn), the window's
// read and disconnect handlers connected as handlers (asHandler), and dropped when the window
// closes (abandonOnClose).
template <typename Window>
ReaderConnection* connectWindow(Window* window, const ConnectionWidgets& widgets,
                                void (Window::*read)(), void (Window::*disconnected)())
{
    auto* connection =
        new ReaderConnection(connectionControls(widgets, Window::programName), window);
    connection->setObjectName(QStringLiteral("ClientSocket1"));
    pressOnReturn(widgets, connection);
    abandonOnClose(window, connection);
    QObject::connect(connection, &ReaderConnection::readyRead, window, asHandler(window, read));
    QObject::connect(connection, &ReaderConnection::disconnected, window,
                     asHandler(window, disconnected));
    return connection;
}

} // namespace dravion::gui
