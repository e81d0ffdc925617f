/*
 * Checks the conversions between values and the texts people read or type: numbers, hex and
 * decimal texts, tag identifiers, timestamps and the one-byte code page. Most tests are tables,
 * with a _data function filling the rows and its partner converting one row at a time. Accepted
 * input is compared exactly, at the ends of each range too. Refused input must throw, and for
 * numbers and code page texts the message must also name what was wrong. Where a conversion has an
 * inverse, values are sent through both, while fixed texts and bytes pin the format itself, since
 * two matching mistakes would cancel out in a round trip.
 */
#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "protocol/records.h"
#include "protocol/valuetexts.h"

#include <QTest>

#include <limits>

using namespace dravion;

// Qt Test pairs the slots by name: for each row that x_data() adds, x() runs once. A new slot
// without such a partner runs a single time.
class TestValueTexts : public QObject
{
    Q_OBJECT

private slots:
    void parseNumber_data();
    void parseNumber();
    void numberTextsParseBack();

    void hexText_data();
    void hexText();
    void decimalText_data();
    void decimalText();

    void tagTextFromRecordAndBack();
    void tagTextToBytesRejects_data();
    void tagTextToBytesRejects();
    void timestampTextFromRecord();

    void codePage_data();
    void codePage();
    void codePageRejectsForeignCharacter_data();
    void codePageRejectsForeignCharacter();
    void codePage80To9F_data();
    void codePage80To9F();
    void codePageLatin1AndRoundTrip();
    void codePageRefuses_data();
    void codePageRefuses();
    void codePageRefusesTextLongerThanMemory();
};

// For refused rows the value column is only a filler: the test returns to it for accepted rows
// alone.
void TestValueTexts::parseNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("value");

    QTest::newRow("decimal") << "112" << true << 112;
    // Blanks are skipped in front and nowhere else; the refused rows further down hold the same
    // blank at the end and after a sign, and a tab in front.
    QTest::newRow("leading blank skipped") << " 112" << true << 112;
    QTest::newRow("several leading blanks") << "   112" << true << 112;
    QTest::newRow("plus sign") << "+5" << true << 5;
    QTest::newRow("minus zero") << "-0" << true << 0;
    QTest::newRow("zero") << "0" << true << 0;
    QTest::newRow("negative") << "-1" << true << -1;
    QTest::newRow("blank then sign") << " -7" << true << -7;
    QTest::newRow("leading zeros") << "000112" << true << 112;
    // The two ends of the 32-bit range; the rows for 2147483648 and -2147483649 lie one step
    // outside and must be refused, not wrapped.
    QTest::newRow("int max") << "2147483647" << true << std::numeric_limits<int>::max();
    QTest::newRow("int min") << "-2147483648" << true << std::numeric_limits<int>::min();
    QTest::newRow("dollar") << "$70" << true << 112;
    QTest::newRow("0x") << "0x70" << true << 112;
    QTest::newRow("0X") << "0X70" << true << 112;
    QTest::newRow("x") << "x70" << true << 112;
    QTest::newRow("X") << "X70" << true << 112;
    QTest::newRow("blank then hex") << " $70" << true << 112;
    QTest::newRow("lower-case hex digits") << "$ff" << true << 255;
    QTest::newRow("mixed-case hex digits") << "0xaB" << true << 0xAB;
    // Nine digits, but only two that count. The limit of eight is on significant digits, so
    // "$100000000" is refused while this one is 112.
    QTest::newRow("leading zeros do not count") << "$000000070" << true << 112;
    QTest::newRow("hex zero, many zeros") << "$0000000000" << true << 0;
    // Hex digits give the 32 bits themselves, so values from $80000000 up come out negative,
    // unlike decimal, where 2147483648 is refused.
    QTest::newRow("eight hex digits read as signed") << "$FFFFFFFF" << true << -1;
    QTest::newRow("hex sign bit") << "$80000000" << true << std::numeric_limits<int>::min();
    QTest::newRow("hex int max") << "0x7FFFFFFF" << true << std::numeric_limits<int>::max();

    QTest::newRow("above int max") << "2147483648" << false << 0;
    QTest::newRow("below int min") << "-2147483649" << false << 0;
    QTest::newRow("nine significant hex digits") << "$100000000" << false << 0;
    // A sign belongs to decimal texts only; a negative number in hex is written by its bits.
    QTest::newRow("sign before hex prefix") << "-$10" << false << 0;
    QTest::newRow("plus before hex prefix") << "+0x10" << false << 0;
    QTest::newRow("trailing blank") << "112 " << false << 0;
    QTest::newRow("hex with trailing blank") << "$70 " << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blanks only") << "   " << false << 0;
    QTest::newRow("decimal point") << "1.5" << false << 0;
    QTest::newRow("dollar alone") << "$" << false << 0;
    QTest::newRow("0x alone") << "0x" << false << 0;
    QTest::newRow("x alone") << "x" << false << 0;
    QTest::newRow("sign alone") << "-" << false << 0;
    QTest::newRow("letters") << "abc" << false << 0;
    QTest::newRow("hex digits without prefix") << "FF" << false << 0;
    QTest::newRow("leading tab is not skipped") << "\t112" << false << 0;
    QTest::newRow("blank after sign") << "- 5" << false << 0;
    // Only one prefix is taken: after "$" the rest must be hex digits, and "x" is none.
    QTest::newRow("double prefix") << "$0x10" << false << 0;
    QTest::newRow("non-hex after prefix") << "$7G" << false << 0;
    QTest::newRow("digit then garbage") << "12a" << false << 0;
    // U+0663 is a digit to Unicode, so a check such as QChar::isDigit() would let it through; only
    // 0 to 9 may count.
    QTest::newRow("non-ASCII digit") << QStringLiteral("1\u0663") << false << 0;
}

// The call is qualified because this slot has the same name and would hide the function.
void TestValueTexts::parseNumber()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(int, value);

    if (accepted) {
        QCOMPARE(dravion::parseNumber(text), value);
        return;
    }
    // Only a ConversionError counts as a refusal; an exception of another type leaves the test and
    // fails it. QFAIL returns from inside the try and is not caught here.
    try {
        const qint32 parsed = dravion::parseNumber(text);
        QFAIL(qPrintable(QStringLiteral("'%1' was accepted as %2").arg(text).arg(parsed)));
    } catch (const ConversionError& error) {
        // The message must quote the input as it was given, blanks included; for the empty text
        // that is ''.
        QVERIFY2(
            error.text().contains(QStringLiteral("'%1'").arg(text)),
            qPrintable(QStringLiteral("the failure does not name the input: ") + error.text()));
    }
}

// Every number a tool shows as decimal or as an 8-digit "$" hex text reads back as itself.
void TestValueTexts::numberTextsParseBack()
{
    // Values on both sides of a digit more in decimal or hex, such as 9 and 10 or 15 and 16, with
    // the ends of the range and negatives, whose hex text has the top bit set.
    const qint32 numbers[] = {
        0,          1,           -1,         9,           10,
        15,         16,          112,        255,         256,
        2683,       -2683,       65535,      65536,       -65536,
        0x12345678, -0x12345678, 0x7FFFFFFF, -0x7FFFFFFF, std::numeric_limits<qint32>::min()};
    for (const qint32 n : numbers) {
        QCOMPARE(dravion::parseNumber(dravion::decimalText(n)), n);
        // The cast keeps the bits: -65536 becomes "$FFFF0000", which reads back as -65536.
        QCOMPARE(dravion::parseNumber(QStringLiteral("$") + dravion::hexText(quint32(n), 8)), n);
        // Width 1 adds no zeros and toLower() gives small letters, so this covers short texts and
        // the other prefix: 255 becomes "0xff".
        QCOMPARE(
            dravion::parseNumber(QStringLiteral("0x") + dravion::hexText(quint32(n), 1).toLower()),
            n);
    }
}

// The width is a minimum: 25 is 0x19, filled up to "0019" at width 4, while 0x1234 at width 2
// keeps its four digits, as a cut text would show another value.
void TestValueTexts::hexText_data()
{
    QTest::addColumn<quint64>("value");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("text");

    QTest::newRow("command") << quint64(0x0301) << 4 << "0301";
    QTest::newRow("length") << quint64(25) << 4 << "0019";
    QTest::newRow("zero init") << quint64(0) << 8 << "00000000";
    QTest::newRow("wider than width is not cut") << quint64(0x1234) << 2 << "1234";
    QTest::newRow("upper case") << quint64(0xAB) << 2 << "AB";
    QTest::newRow("byte zero") << quint64(0) << 2 << "00";
    QTest::newRow("pass mark") << quint64(PASS_MARK) << 8 << "53534150";
    // Sixteen digits: the value must not pass through a 32-bit type on its way.
    QTest::newRow("all 64 bits") << ~quint64(0) << 2 << "FFFFFFFFFFFFFFFF";
}

void TestValueTexts::hexText()
{
    QFETCH(quint64, value);
    QFETCH(int, width);
    QFETCH(QString, text);
    QCOMPARE(dravion::hexText(value, width), text);
}

void TestValueTexts::decimalText_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("zero") << qint64(0) << "0";
    QTest::newRow("positive") << qint64(112) << "112";
    QTest::newRow("negative") << qint64(-1) << "-1";
    QTest::newRow("int min") << qint64(std::numeric_limits<qint32>::min()) << "-2147483648";
    // 2 to the power of 32, the first value that would turn to 0 if it were narrowed to 32 bits.
    QTest::newRow("beyond 32 bits") << qint64(0x1'0000'0000) << "4294967296";
}

void TestValueTexts::decimalText()
{
    QFETCH(qint64, value);
    QFETCH(QString, text);
    QCOMPARE(dravion::decimalText(value), text);
}

void TestValueTexts::tagTextFromRecordAndBack()
{
    // A live event whose TAG_ID bytes (offsets 9 to 16) are 0A 1B 2C 3D 4E 5F 60 71.
    TagEventRecord event;
    // The groups are the eight-byte header, the action, the eight tag bytes, seven timestamp bytes
    // and a last byte: 25 in all, which is the 19 00 in the header, lowest byte first.
    event.receive(QByteArray::fromHex("00000000 0003 1900 01 0A1B2C3D4E5F6071 00000000000000 00"));
    const QString text = tagText(event.tagId());
    // The first byte on the wire is the lowest of the number, so the text shows the bytes in
    // reverse: 0A comes first in the record and last in the text.
    QCOMPARE(text, QStringLiteral("71605F4E3D2C1B0A"));

    const quint64 id = tagTextToBytes(text);
    QCOMPARE(id, event.tagId());
    // The identifier goes back on the wire in the byte order it came in.
    QCOMPARE(ReadFlashRequest::make(id, 0).bytes().mid(8, 8),
             QByteArray::fromHex("0A1B2C3D4E5F6071"));

    // Zero and 0xFF need their leading zeros, as the way back takes exactly 16 digits; a byte set
    // at just one end would show a swapped order.
    for (const quint64 other :
         {quint64(0), ~quint64(0), quint64(0x0000'0000'0000'00FF), quint64(0xFF00'0000'0000'0000)})
        QCOMPARE(tagTextToBytes(tagText(other)), other);
}

// The rows differ from a good text by one digit too few, one too many, or a wrong character at the
// right length.
void TestValueTexts::tagTextToBytesRejects_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << "";
    QTest::newRow("15 digits") << "1605F4E3D2C1B0A";
    QTest::newRow("17 digits") << "071605F4E3D2C1B0A";
    QTest::newRow("non-hex pair") << "71605F4E3D2C1B0G";
    // This row and the next have the full 16 characters. A general number conversion of each pair
    // would take " 1" or "-1" as a number, so every character must be checked as a hex digit.
    QTest::newRow("blank in a pair") << " 1605F4E3D2C1B0A";
    QTest::newRow("sign in a pair") << "71605F4E3D2C1B-1";
}

void TestValueTexts::tagTextToBytesRejects()
{
    QFETCH(QString, text);
    QVERIFY_THROWS_EXCEPTION(ConversionError, tagTextToBytes(text));
}

// The seven timestamp bytes are also lowest first. EE is the record's next byte and must not get
// into the text; a small value is filled up to 14 digits.
void TestValueTexts::timestampTextFromRecord()
{
    TagEventRecord event;
    event.receive(QByteArray::fromHex("00000000 0003 1900 01 0000000000000000 A1A2A3A4A5A6A7 EE"));
    QCOMPARE(timestampText(event.timestamp()), QStringLiteral("A7A6A5A4A3A2A1"));
    QCOMPARE(timestampText(1), QStringLiteral("00000000000001"));
}

void TestValueTexts::codePage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("ASCII") << "abc" << QByteArray::fromHex("616263");
    QTest::newRow("euro sign") << QStringLiteral("\u20AC") << QByteArray::fromHex("80");
    QTest::newRow("Latin-1 letters")
        << QStringLiteral("\u00E9\u00FF") << QByteArray::fromHex("E9FF");
    QTest::newRow("S caron") << QStringLiteral("\u0160") << QByteArray::fromHex("8A");
    QTest::newRow("empty") << "" << QByteArray();
}

// The second argument names the field for the error message and has no effect on the bytes.
void TestValueTexts::codePage()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(encodeCodePage(text, QStringLiteral("Password")), bytes);
    QCOMPARE(decodeCodePage(bytes), text);
}

void TestValueTexts::codePageRejectsForeignCharacter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("character");

    // The foreign character stands between or after good ones, so the message has to pick it out
    // instead of quoting the whole text.
    QTest::newRow("a with macron") << QStringLiteral("a\u0101b") << QStringLiteral("\u0101");
    // Two UTF-16 units, yet one character: it must be named whole, not by its first half.
    QTest::newRow("emoji") << QStringLiteral("x\U0001F600") << QStringLiteral("\U0001F600");
    QTest::newRow("CJK after euro") << QStringLiteral("\u20AC\u4E2D") << QStringLiteral("\u4E2D");
}

// Both the character in quotes and the name of the field must be in the message, so that a user
// can tell which entry to correct.
void TestValueTexts::codePageRejectsForeignCharacter()
{
    QFETCH(QString, text);
    QFETCH(QString, character);
    try {
        const QByteArray bytes = encodeCodePage(text, QStringLiteral("Password"));
        QFAIL(qPrintable(QStringLiteral("encoded as ") + QString::fromLatin1(bytes.toHex())));
    } catch (const Failure& failure) {
        QVERIFY2(failure.text().contains(QStringLiteral("'%1'").arg(character)),
                 qPrintable(failure.text()));
        QVERIFY2(failure.text().contains(QStringLiteral("Password")), qPrintable(failure.text()));
    }
}

// The 32 positions where the code page differs from Latin-1, from the code page's published
// table; the five bytes without a character stand for the control code of their own value.
void TestValueTexts::codePage80To9F_data()
{
    QTest::addColumn<uchar>("byte");
    QTest::addColumn<char16_t>("character");
    const struct
    {
        uchar byte;
        char16_t character;
        const char* name;
    } rows[] = {
        {0x80, 0x20AC, "euro sign"},
        {0x81, 0x0081, "unassigned"},
        {0x82, 0x201A, "single low-9 quotation mark"},
        {0x83, 0x0192, "f with hook"},
        {0x84, 0x201E, "double low-9 quotation mark"},
        {0x85, 0x2026, "horizontal ellipsis"},
        {0x86, 0x2020, "dagger"},
        {0x87, 0x2021, "double dagger"},
        {0x88, 0x02C6, "modifier circumflex"},
        {0x89, 0x2030, "per mille sign"},
        {0x8A, 0x0160, "S caron"},
        {0x8B, 0x2039, "single left angle quotation mark"},
        {0x8C, 0x0152, "ligature OE"},
        {0x8D, 0x008D, "unassigned"},
        {0x8E, 0x017D, "Z caron"},
        {0x8F, 0x008F, "unassigned"},
        {0x90, 0x0090, "unassigned"},
        {0x91, 0x2018, "left single quotation mark"},
        {0x92, 0x2019, "right single quotation mark"},
        {0x93, 0x201C, "left double quotation mark"},
        {0x94, 0x201D, "right double quotation mark"},
        {0x95, 0x2022, "bullet"},
        {0x96, 0x2013, "en dash"},
        {0x97, 0x2014, "em dash"},
        {0x98, 0x02DC, "small tilde"},
        {0x99, 0x2122, "trade mark sign"},
        {0x9A, 0x0161, "s caron"},
        {0x9B, 0x203A, "single right angle quotation mark"},
        {0x9C, 0x0153, "ligature oe"},
        {0x9D, 0x009D, "unassigned"},
        {0x9E, 0x017E, "z caron"},
        {0x9F, 0x0178, "Y diaeresis"},
    };
    // The byte in hex opens the row's name, which keeps the five "unassigned" rows apart.
    for (const auto& row : rows)
        QTest::addRow("%02X %s", row.byte, row.name) << row.byte << row.character;
}

void TestValueTexts::codePage80To9F()
{
    QFETCH(uchar, byte);
    QFETCH(char16_t, character);
    const QByteArray bytes(1, char(byte));
    const QString text(QChar{character});
    QCOMPARE(decodeCodePage(bytes), text);
    QCOMPARE(encodeCodePage(text, QStringLiteral("Password")), bytes);
    // Inside a longer text too, between characters of the plain range.
    QCOMPARE(decodeCodePage("a" + bytes + "\xFF"), u'a' + text + u'\u00FF');
    // The neighbours map straight to their own values, 0x61 and 0xFF, so a wrong result here
    // points to the byte in the middle or to how the runs are joined.
    QCOMPARE(encodeCodePage(u'a' + text + u'\u00FF', QStringLiteral("Password")),
             "a" + bytes + "\xFF");
}

void TestValueTexts::codePageLatin1AndRoundTrip()
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    const QString decoded = decodeCodePage(all);
    QCOMPARE(decoded.size(), 256);
    // Outside 0x80 to 0x9F each byte is the character of the same number; the 32 in between have
    // their own table in codePage80To9F_data().
    for (int b = 0; b < 256; ++b)
        if (b < 0x80 || b >= 0xA0)
            QCOMPARE(decoded[b].unicode(), char16_t(b));
    // Every byte comes back, also in a text of some megabytes: never a shorter result.
    const QByteArray many = all.repeated(16 * 1024);
    // 256 * 16 * 1024 bytes are 4 MiB. Each byte gives exactly one UTF-16 unit, so the sizes must
    // agree before the contents are compared.
    const QString text = decodeCodePage(many);
    QCOMPARE(text.size(), many.size());
    QCOMPARE(encodeCodePage(text, QStringLiteral("Password")), many);
}

// Positions in the messages count from 1: in "ab" followed by U+009F the refused character is at
// position 3.
void TestValueTexts::codePageRefuses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("named"); // how the refusal names the character and its position

    const auto inCodePage = [](const char* character, int position) {
        return QStringLiteral("'%1' at position %2 cannot be sent")
            .arg(QString::fromUtf8(character))
            .arg(position);
    };
    // Byte 0x80 stands for the euro sign, so writing U+0080 as that byte would read back as
    // another character. U+0081 is accepted, as its byte has no character of its own.
    QTest::newRow("C1 control whose byte has a character")
        << QStringLiteral("\u0080") << inCodePage("\u0080", 1);
    QTest::newRow("last C1 control") << QStringLiteral("ab\u009F") << inCodePage("\u009F", 3);
    QTest::newRow("first past Latin-1")
        << QStringLiteral("\u00FF\u0100") << inCodePage("\u0100", 2);
    QTest::newRow("beside the euro sign")
        << QStringLiteral("\u20AC\u20AD") << inCodePage("\u20AD", 2);
    QTest::newRow("replacement character") << QStringLiteral("x\uFFFD") << inCodePage("\uFFFD", 2);
    // The two characters before it are accepted and take one position each, so the pair is
    // reported at 3, as one character.
    QTest::newRow("pair after characters of 0x80 to 0x9F")
        << QStringLiteral("\u20AC\u0160\U0001F600") << inCodePage("\U0001F600", 3);
    // Half of a pair cannot be shown as text, so the message gives its code instead. The halves
    // are added as QChar because a string literal cannot name a lone surrogate.
    QTest::newRow("lone high surrogate at the end")
        << QStringLiteral("ab") + QChar(0xD800)
        << QStringLiteral("position 3 holds half of a character (code U+D800)");
    QTest::newRow("lone low surrogate first")
        << QChar(0xDC00) + QStringLiteral("x")
        << QStringLiteral("position 1 holds half of a character (code U+DC00)");
    // A high surrogate is whole only with a low one right behind it; the "b" must not be swallowed
    // as its second half.
    QTest::newRow("high surrogate before a letter")
        << QStringLiteral("a") + QChar(0xDBFF) + u'b'
        << QStringLiteral("position 2 holds half of a character (code U+DBFF)");
}

void TestValueTexts::codePageRefuses()
{
    QFETCH(QString, text);
    QFETCH(QString, named);
    try {
        const QByteArray bytes = encodeCodePage(text, QStringLiteral("Password"));
        QFAIL(qPrintable(QStringLiteral("encoded as ") + QString::fromLatin1(bytes.toHex())));
    } catch (const Failure& failure) {
        // The field's name has to open the message here, followed by a colon; elsewhere in the
        // tests it is enough that it occurs.
        QVERIFY2(failure.text().startsWith(QStringLiteral("Password: ")),
                 qPrintable(failure.text()));
        QVERIFY2(failure.text().contains(named), qPrintable(failure.text()));
    }
}

void TestValueTexts::codePageRefusesTextLongerThanMemory()
{
    // No byte array can hold the result: the encoder says so instead of giving a shorter one. The
    // text is never read, as no result can be made for it.
    const char16_t one = u'a';
    // The view claims nearly the largest possible length over a single character, so any read past
    // the first would be out of bounds. The encoder must therefore refuse by the length alone.
    const QStringView huge(&one, std::numeric_limits<qsizetype>::max() - 1);
    try {
        const QByteArray bytes = encodeCodePage(huge, QStringLiteral("Password"));
        QFAIL(qPrintable(QStringLiteral("encoded as %1 bytes").arg(bytes.size())));
    } catch (const Failure& failure) {
        QVERIFY2(failure.text().contains(QStringLiteral("too long")), qPrintable(failure.text()));
    }
}

// The conversions are plain functions without signals, timers or sockets, so no application object
// is made.
QTEST_APPLESS_MAIN(TestValueTexts)
#include "tst_valuetexts.moc"
