#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace dravion {

// The reader's 8-bit code page (Windows-1252): the bytes of the password, of text written in
// "Send ASCII" mode, and of flash bytes shown as text.

// Raises Failure, naming `what`, when a character has no byte in the code page.
QByteArray encodeCodePage(QStringView text, const QString& what);

QString decodeCodePage(QByteArrayView bytes);

} // namespace dravion
