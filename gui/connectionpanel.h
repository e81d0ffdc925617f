#pragma once

#include "protocol/connection.h"

class QLabel;
class QLineEdit;
class QPushButton;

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

} // namespace dravion::gui
