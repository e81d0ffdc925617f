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

// Return in the address, port or password box presses the connect button.
void pressOnReturn(const ConnectionWidgets& widgets);

} // namespace dravion::gui
