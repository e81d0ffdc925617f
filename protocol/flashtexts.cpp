#include "protocol/flashtexts.h"

#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "protocol/valuetexts.h"

namespace dravion {

QString writeResultText(quint8 result)
{
    switch (result) {
    case 0:
        return QStringLiteral("Write process OK!");
    case 1:
        return QStringLiteral("No answer!");
    case 3:
        return QStringLiteral("Write error!");
    case 4:
        return QStringLiteral("TAG busy!");
    default:
        return QStringLiteral("unknown error!");
    }
}

QString flashText(QByteArrayView bytes)
{
    QByteArray shown;
    for (char b : bytes)
        if (b != 0)
            shown.append(b);
    QString text = decodeCodePage(shown);
    for (QChar& c : text)
        if (c.unicode() < 0x20)
            c = QChar(0x2400 + c.unicode());
    return text;
}

QString flashHexText(QByteArrayView bytes)
{
    QString hex;
    hex.reserve(3 * bytes.size());
    for (char b : bytes)
        hex += hexText(quint8(b), 2) + u' ';
    return hex;
}

QByteArray hexInputBytes(QStringView input, const QString& what)
{
    QByteArray bytes;
    for (qsizetype k = 0; 2 * k < input.size(); ++k) {
        const QStringView pair = input.mid(2 * k, 2);
        try {
            bytes.append(char(parseNumber(QStringLiteral("$%1").arg(pair)) & 0xFF));
        } catch (const ConversionError&) {
            throw ConversionError(QStringLiteral("%1: '%2' at position %3 is not a hex number.")
                                      .arg(what, pair)
                                      .arg(2 * k + 1));
        }
    }
    return bytes;
}

} // namespace dravion
