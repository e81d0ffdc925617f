#include "protocol/codepage.h"

#include "protocol/failure.h"

#include <algorithm>
#include <array>
#include <new>

namespace dravion {

namespace {

// Windows-1252 is Latin-1 but for 0x80 to 0x9F. Five of those bytes have no character of their
// own (0x81, 0x8D, 0x8F, 0x90, 0x9D); they stand for the control code of the same value, both
// ways, as on the reader's own platform, so that no byte is lost in a round trip.
constexpr std::array<char16_t, 32> from80To9F = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98..9F
};

constexpr std::array<char16_t, 256> makeDecodeTable()
{
    std::array<char16_t, 256> table{};
    for (int b = 0; b < 256; ++b)
        table[std::size_t(b)] = char16_t(b);
    for (std::size_t i = 0; i < from80To9F.size(); ++i)
        table[0x80 + i] = from80To9F[i];
    return table;
}
constexpr std::array<char16_t, 256> decodeTable = makeDecodeTable();

struct Mapping
{
    char16_t character;
    char byte;
};

constexpr std::array<Mapping, 32> makeEncodeTable()
{
    std::array<Mapping, 32> table{};
    for (std::size_t i = 0; i < from80To9F.size(); ++i)
        table[i] = {from80To9F[i], char(0x80 + i)};
    std::sort(table.begin(), table.end(),
              [](const Mapping& a, const Mapping& b) { return a.character < b.character; });
    return table;
}
constexpr std::array<Mapping, 32> encodeTable = makeEncodeTable();

// The byte of a character past Latin-1's plain range, or -1 when the code page has none.
int byteFrom80To9F(char16_t c)
{
    const auto found =
        std::lower_bound(encodeTable.begin(), encodeTable.end(), c,
                         [](const Mapping& s, char16_t value) { return s.character < value; });
    return found != encodeTable.end() && found->character == c ? int(uchar(found->byte)) : -1;
}

[[noreturn]] void refuseCharacter(QStringView text, qsizetype at, const QString& what)
{
    const QChar c = text[at];
    if (c.isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate())
        throw Failure(QStringLiteral("%1: the character '%2' at position %3 cannot be sent; only "
                                     "characters of the Windows-1252 code page can.")
                          .arg(what, text.sliced(at, 2).toString())
                          .arg(at + 1));
    if (c.isSurrogate())
        throw Failure(QStringLiteral("%1: position %2 holds half of a character (code U+%3), "
                                     "which cannot be sent.")
                          .arg(what)
                          .arg(at + 1)
                          .arg(QString::number(c.unicode(), 16).toUpper()));
    throw Failure(QStringLiteral("%1: the character '%2' at position %3 cannot be sent; only "
                                 "characters of the Windows-1252 code page can.")
                      .arg(what, QString(c))
                      .arg(at + 1));
}

} // namespace

QByteArray encodeCodePage(QStringView text, const QString& what)
{
    // One byte per UTF-16 unit. Memory that runs out is a failure like any other, never a
    // shorter result.
    QByteArray bytes;
    try {
        bytes.resize(text.size());
    } catch (const std::bad_alloc&) {
        throw Failure(QStringLiteral("%1: the text of %2 characters is too long to be encoded.")
                          .arg(what)
                          .arg(text.size()));
    }
    char* out = bytes.data();
    const char16_t* in = text.utf16();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = in[i];
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out[i] = char(c);
            continue;
        }
        const int byte = byteFrom80To9F(c);
        if (byte < 0)
            refuseCharacter(text, i, what);
        out[i] = char(byte);
    }
    return bytes;
}

QString decodeCodePage(QByteArrayView bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    const uchar* in = reinterpret_cast<const uchar*>(bytes.data());
    for (qsizetype i = 0; i < bytes.size(); ++i)
        out[i] = decodeTable[in[i]];
    return text;
}

} // namespace dravion
