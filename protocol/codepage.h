#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace dravion {

// The reader's 8-bit code page (Windows-1252): the bytes of the password, of text written in
// "Send ASCII" mode, and of flash bytes shown as text.

// One byte per character. Raises Failure, naming `what`, when a character has no byte in the
// code page (half of a surrogate pair included) or when the result cannot be made; it never
// gives a shorter result.
QByteArray encodeCodePage(QStringView text, const QString& what);

// One character per byte; never fails.
QString decodeCodePage(QByteArrayView bytes);

} // namespace dravion
