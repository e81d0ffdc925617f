#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace dravion {

// The text shown for a writeflash answer's result code (the byte at offset 16).
QString writeResultText(quint8 result);

// The text for a readflash answer's result code (the byte at offset 16): "read OK!", "No answer!"
// (the tag is not in the field), "Read error!" (the bytes reach past the tag's flash), "TAG
// busy!" or "unknown error!".
QString readResultText(quint8 result);

// Flash bytes as text: one character per non-zero byte in the reader's code page. Control codes
// are shown as their visible symbols so that the text stays one line.
QString flashText(QByteArrayView bytes);

// Flash bytes as hex: two digits and one space per byte (so the text ends with a space).
QString flashHexText(QByteArrayView bytes);

// Bytes typed as hex: pairs of hex digits, each read as a '$'-prefixed number, blanks (space,
// tab) between pairs skipped; an odd last digit stands alone ("ABC" gives AB 0C). Raises
// ConversionError naming `what`, the pair as typed and its position for the first pair that is
// not a hex number or holds a blank.
QByteArray hexInputBytes(QStringView input, const QString& what);

// The hex digits of hex input: its characters less the blanks between pairs.
qsizetype hexDigitCount(QStringView input);

} // namespace dravion
