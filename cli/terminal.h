#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace dravion::cli {

// Whether standard input is a terminal: only then is a person there to type a password.
bool standardInputIsTerminal();

// Asks for a password on the terminal (the controlling terminal, not standard input or output,
// which a pipe may hold) with the echo off, and gives the line typed, UTF-8, without its line
// end. The terminal's echo is back on at every end, a signal included, and while the program is
// stopped (Ctrl+Z); once it continues, the prompt shows again. No terminal, or no prompt on this
// system: nothing.
std::optional<QByteArray> askPassword(const QString& prompt);

} // namespace dravion::cli
