/*
 * Converts numbers to hex or decimal text and reads such text back. The fixed-width writers go
 * through hexText, and tagTextToBytes hands its digits to parseNumber two at a time. Both readers
 * raise ConversionError on text they reject, and nothing keeps state between calls.
 */
#include "protocol/valuetexts.h"

#include "protocol/failure.h"

namespace dravion {

namespace {

bool isDecimalDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

[[noreturn]] void conversionFailure(QStringView text)
{
    throw ConversionError(QStringLiteral("'%1' is not a valid number.").arg(text));
}

} // namespace

QString hexText(quint64 value, int width)
{
    return QString::number(value, 16).toUpper().rightJustified(width, u'0');
}

QString tagText(quint64 tagId)
{
    return hexText(tagId, 16);
}

quint64 tagTextToBytes(QStringView text)
{
    if (text.size() != 16)
        throw ConversionError(QStringLiteral("'%1' is not a tag identifier.").arg(text));
    quint64 id = 0;
    // For a text ending in "01FF", k = 0 reads "$FF" at offset 14 and k = 1 reads "$01" at offset
    // 12, so the low 16 bits become 0x01FF.
    for (int k = 0; k < 8; ++k) {
        const QString pair = QStringLiteral("$%1").arg(text.mid(14 - 2 * k, 2));
        id |= quint64(quint8(parseNumber(pair))) << (8 * k);
    }
    return id;
}

QString timestampText(quint64 timestamp)
{
    return hexText(timestamp, 14);
}

QString decimalText(qint64 value)
{
    return QString::number(value);
}

qint32 parseNumber(QStringView text)
{
    QStringView rest = text;
    while (!rest.isEmpty() && rest.front() == u' ')
        rest = rest.sliced(1);

    QStringView hexDigits;
    bool hex = false;
    if (rest.startsWith(u"0x") || rest.startsWith(u"0X")) {
        hex = true;
        hexDigits = rest.sliced(2);
    } else if (rest.startsWith(u'$') || rest.startsWith(u'x') || rest.startsWith(u'X')) {
        hex = true;
        hexDigits = rest.sliced(1);
    }

    if (hex) {
        if (hexDigits.isEmpty() || !std::all_of(hexDigits.begin(), hexDigits.end(), isHexDigit))
            conversionFailure(text);
        // Leading zeros go before the length check, so "$000000001" passes with nine digits. The
        // last digit stays, so "$0" gives 0.
        while (hexDigits.size() > 1 && hexDigits.front() == u'0')
            hexDigits = hexDigits.sliced(1);
        if (hexDigits.size() > 8)
            conversionFailure(text);
        bool ok = false;
        const uint value = hexDigits.toUInt(&ok, 16);
        if (!ok)
            conversionFailure(text);
        // The bits are kept as they are: "$FFFFFFFF" gives -1.
        return qint32(value);
    }

    QStringView digits = rest;
    if (digits.startsWith(u'+') || digits.startsWith(u'-'))
        digits = digits.sliced(1);
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), isDecimalDigit))
        conversionFailure(text);
    bool ok = false;
    // `rest` still has its sign, so "-2147483648" fits while "2147483648" fails.
    const int value = rest.toInt(&ok, 10);
    if (!ok)
        conversionFailure(text);
    return value;
}

} // namespace dravion
