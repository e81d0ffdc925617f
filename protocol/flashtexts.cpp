#include "protocol/flashtexts.h"

#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "protocol/valuetexts.h"

#include <algorithm>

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

QString readResultText(quint8 result)
{
    switch (result) {
    case 0:
        return QStringLiteral("read OK!");
    case 1:
        return QStringLiteral("No answer!");
    case 3:
        return QStringLiteral("Read error!");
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

namespace {

// Hex input may set its pairs apart with blanks, as the hex output does.
bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

} // namespace

qsizetype hexDigitCount(QStringView input)
{
    return input.size() - std::count_if(input.begin(), input.end(), isBlank);
}

QByteArray hexInputBytes(QStringView input, const QString& what)
{
    // Pairs of hex digits, blanks between pairs skipped; an odd last digit stands alone ("ABC"
    // and "AB C" give AB 0C). A blank inside a pair ("4 8") is refused rather than guessed at: it
    // may mean 48 or 04 08. Errors name the pair and its position as typed.
    QByteArray bytes;
    const qsizetype size = input.size();
    qsizetype at = 0;
    while (true) {
        while (at < size && isBlank(input[at]))
            ++at;
        if (at == size)
            break;
        const qsizetype first = at;
        qsizetype second = first + 1;
        while (second < size && isBlank(input[second]))
            ++second;
        const bool alone = second == size;
        at = alone ? first + 1 : second + 1;
        const QStringView typed = input.sliced(first, at - first);
        const auto refuse = [&](const QString& why) {
            return ConversionError(QStringLiteral("%1: '%2' at position %3 is not a hex number%4.")
                                       .arg(what, typed, QString::number(first + 1), why));
        };
        if (!alone && second > first + 1)
            throw refuse(QStringLiteral("; blanks may stand between pairs of hex digits, "
                                        "not inside one"));
        QString digits(input[first]);
        if (!alone)
            digits += input[second];
        try {
            bytes.append(char(parseNumber(QStringLiteral("$%1").arg(digits)) & 0xFF));
        } catch (const ConversionError&) {
            throw refuse(QString());
        }
    }
    return bytes;
}

} // namespace dravion
