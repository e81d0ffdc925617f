#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <cstring>

namespace dravion {

// 0-9, a-f or A-F.
constexpr bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Upper-case hex digits, left-filled with "0" up to `width`; a wider value keeps all its digits.
QString hexText(quint64 value, int width);

namespace detail {
inline constexpr char hexDigits[] = "0123456789ABCDEF";
// The two digits of every byte value, in order.
inline constexpr std::array<char, 512> hexPairs = [] {
    std::array<char, 512> table{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        table[2 * byte] = hexDigits[byte >> 4];
        table[2 * byte + 1] = hexDigits[byte & 0xF];
    }
    return table;
}();
} // namespace detail

// The low 4 * width bits of `value` as exactly `width` upper-case ASCII hex digits into `out`:
// hexText for a field whose value fits its width, without a QString (lines made in bulk: a saved
// list, the command-line client's output). Inline and a byte's two digits at a time, so that a
// field of fixed width costs a few instructions.
inline void writeHexDigits(char* out, quint64 value, int width)
{
    int at = width;
    for (; at >= 2; at -= 2, value >>= 8)
        std::memcpy(out + at - 2, &detail::hexPairs[2 * std::size_t(value & 0xFF)], 2);
    if (at == 1)
        out[0] = detail::hexDigits[value & 0xF];
}

// The 16 hex digits of a TAG_ID, most significant byte first: the form in which tags are listed
// and compared.
QString tagText(quint64 tagId);

// The inverse of tagText: identifier byte k is the pair of characters at positions 15-2k and
// 16-2k (1-based), read as a '$'-prefixed number. Raises ConversionError on a text tagText
// cannot have made.
quint64 tagTextToBytes(QStringView text);

// The 14 hex digits of a 56-bit timestamp, most significant byte first.
QString timestampText(quint64 timestamp);

QString decimalText(qint64 value);

// The number-box parse used for every number the user types: a signed 32-bit integer. Leading
// spaces are skipped; then an optional sign and decimal digits, or a hex prefix ("$", "x", "X",
// "0x", "0X") and hex digits of at most 32 significant bits, read as signed. Anything else,
// trailing blanks included, raises ConversionError.
qint32 parseNumber(QStringView text);

} // namespace dravion
