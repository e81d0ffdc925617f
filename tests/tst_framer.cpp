#include "protocol/framer.h"
#include "protocol/records.h"
#include "protocol/valuetexts.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cstring>

using namespace dravion;

namespace {

// A record of the reader's stream: a head carrying `length`, then payload bytes up to that
// length (a length below the head's size gives the head alone).
QByteArray record(quint16 length, char fill = '\x11', quint16 cmd = CMD_TAG_EVENT)
{
    QByteArray bytes(std::max<qsizetype>(HEAD_SIZE, length), fill);
    qToLittleEndian<quint32>(0, bytes.data());
    qToLittleEndian<quint16>(cmd, bytes.data() + 4);
    qToLittleEndian<quint16>(length, bytes.data() + 6);
    return bytes;
}

const QByteArray refusal = QByteArrayLiteral("PASS");
const QByteArray readerError = QByteArray::fromHex("01000000");

// What a frame says, in a form that compares and prints well.
QString describe(QByteArrayView recordBytes)
{
    if (recordBytes.size() <= 40)
        return QString::fromLatin1(recordBytes.toByteArray().toHex());
    return QStringLiteral("%1 bytes, %2")
        .arg(recordBytes.size())
        .arg(QString::fromLatin1(
            QCryptographicHash::hash(recordBytes, QCryptographicHash::Md5).toHex()));
}

QString describe(const Framer::Frame& frame)
{
    switch (frame.kind) {
    case Framer::Kind::Record:
        return describe(frame.record);
    case Framer::Kind::PasswordRefused:
        return QStringLiteral("password refused");
    case Framer::Kind::ReaderError:
        return QStringLiteral("reader error ") + hexText(frame.structInit, 8);
    }
    return QStringLiteral("?");
}

// Read at once: a frame's record is valid only until the framer takes more bytes.
QStringList feed(Framer& framer, QByteArrayView bytes)
{
    QStringList out;
    for (const Framer::Frame& frame : framer.feed(bytes))
        out << describe(frame);
    return out;
}

// As a socket read goes: the bytes written into the framer's own room, which may be larger than
// what comes, and the frames taken by the fast path for records first.
QStringList fillAndTake(Framer& framer, QByteArrayView bytes, qsizetype room)
{
    char* at = framer.space(room);
    std::memcpy(at, bytes.data(), std::size_t(bytes.size()));
    framer.fill(bytes.size());
    QStringList out;
    for (;;) {
        if (const QByteArrayView fast = framer.nextRecordBytes(); !fast.isEmpty()) {
            out << describe(fast);
            continue;
        }
        const std::optional<Framer::Frame> frame = framer.next();
        if (!frame)
            return out;
        out << describe(*frame);
    }
}

QStringList described(std::initializer_list<QByteArray> records)
{
    QStringList out;
    for (const QByteArray& r : records)
        out << describe(r);
    return out;
}

} // namespace

class TestFramer : public QObject
{
    Q_OBJECT

private slots:
    void splitAtEveryByte_data();
    void splitAtEveryByte();
    void severalRecordsInOneFeed();
    void lengthBelowHeadCountsAsHead_data();
    void lengthBelowHeadCountsAsHead();
    void longestRecordWaitsForAllBytes();

    void refusalOfOnlyFourBytes();
    void structInitScreening_data();
    void structInitScreening();
    void readerErrorAfterGoodRecord();
    void nothingAfterStopEvenWhenAppendedLater();
    void resetMakesItWorkAgain();

    void sameRecordsWholeByteByByteAndInChunks_data();
    void sameRecordsWholeByteByByteAndInChunks();
};

void TestFramer::splitAtEveryByte_data()
{
    QTest::addColumn<int>("length");

    QTest::newRow("buffer command, 8") << 8;
    QTest::newRow("write answer, 17") << 17;
    QTest::newRow("read request, 20") << 20;
    QTest::newRow("tag event, 25") << 25;
    QTest::newRow("write request of 5 bytes, 37") << 37;
    QTest::newRow("read answer, 129") << 129;
    QTest::newRow("odd length, 131") << 131;
}

// Two records back to back, cut in two at every byte: the first part gives the records it
// completes, the second the rest.
void TestFramer::splitAtEveryByte()
{
    QFETCH(int, length);
    const QByteArray first = record(quint16(length), '\x11');
    const QByteArray second = record(quint16(length), '\x22', CMD_GET_BUFFER);
    const QByteArray stream = first + second;
    const QStringList expected = described({first, second});

    for (qsizetype split = 0; split <= stream.size(); ++split) {
        Framer framer;
        const QStringList before = feed(framer, stream.first(split));
        QCOMPARE(before, expected.mid(0, split / length));
        QCOMPARE(framer.bufferedBytes(), split % length);
        QCOMPARE(before + feed(framer, stream.sliced(split)), expected);
        QCOMPARE(framer.bufferedBytes(), qsizetype(0));
    }
}

void TestFramer::severalRecordsInOneFeed()
{
    const QByteArray events[] = {
        TagEventRecord::make(CMD_GET_BUFFER, 1, 0x11, 0x100).bytes(),
        TagEventRecord::make(CMD_GET_BUFFER, 0, 0x22, 0x200).bytes(),
        TagEventRecord::make(CMD_GET_BUFFER, 1, 0x33, 0x300).bytes(),
    };
    const QByteArray bufferEnd = record(8, 0, CMD_GET_BUFFER);
    const QByteArray readAnswer = record(129, '\x5A', CMD_READFLASH);
    const QByteArray writeAnswer = record(17, '\x03', CMD_WRITEFLASH);
    const QByteArray partial = record(25).first(12);

    Framer framer;
    QCOMPARE(feed(framer, events[0] + events[1] + events[2] + bufferEnd + readAnswer + writeAnswer +
                              partial),
             described({events[0], events[1], events[2], bufferEnd, readAnswer, writeAnswer}));
    QCOMPARE(framer.bufferedBytes(), partial.size());
    QCOMPARE(feed(framer, record(25).sliced(12)), described({record(25)}));
}

void TestFramer::lengthBelowHeadCountsAsHead_data()
{
    QTest::addColumn<int>("length");
    for (int length = 0; length < HEAD_SIZE; ++length)
        QTest::addRow("Struct_Length %d", length) << length;
}

void TestFramer::lengthBelowHeadCountsAsHead()
{
    QFETCH(int, length);
    const QByteArray shortHead = record(quint16(length));
    QCOMPARE(shortHead.size(), HEAD_SIZE);
    const QByteArray event = TagEventRecord::make(CMD_TAG_EVENT, 1, 0x0102030405060708).bytes();

    Framer framer;
    QCOMPARE(feed(framer, shortHead.first(7)), QStringList());
    QCOMPARE(feed(framer, shortHead.sliced(7) + event), described({shortHead, event}));
}

void TestFramer::longestRecordWaitsForAllBytes()
{
    const QByteArray longest = record(65535, '\x7E');
    QCOMPARE(longest.size(), qsizetype(65535));
    const QByteArray next = record(8);

    Framer framer;
    QCOMPARE(feed(framer, longest.first(65534)), QStringList());
    QCOMPARE(framer.bufferedBytes(), qsizetype(65534));
    QCOMPARE(feed(framer, longest.sliced(65534) + next), described({longest, next}));
}

void TestFramer::refusalOfOnlyFourBytes()
{
    Framer framer;
    QCOMPARE(feed(framer, refusal), QStringList{"password refused"});
    QVERIFY(framer.isStopped());
    QCOMPARE(framer.bufferedBytes(), qsizetype(0));
}

void TestFramer::structInitScreening_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("stopped");

    const QByteArray event = TagEventRecord::make(CMD_TAG_EVENT, 1, 0x11).bytes();

    QTest::newRow("zero is a record") << event << described({event}) << false;
    QTest::newRow("refusal, whatever follows")
        << refusal + event.sliced(4) + event << QStringList{"password refused"} << true;
    QTest::newRow("three bytes of a refusal wait") << refusal.first(3) << QStringList() << false;
    QTest::newRow("reader error of only four bytes")
        << readerError << QStringList{"reader error 00000001"} << true;
    QTest::newRow("PASX is an error, not a refusal")
        << QByteArrayLiteral("PASX") << QStringList{"reader error 58534150"} << true;
    QTest::newRow("non-zero last byte")
        << QByteArray::fromHex("00000001") << QStringList{"reader error 01000000"} << true;
    QTest::newRow("error with a head that looks valid")
        << QByteArray::fromHex("FFFFFFFF 0003 1900") + event.sliced(8)
        << QStringList{"reader error FFFFFFFF"} << true;
}

void TestFramer::structInitScreening()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, expected);
    QFETCH(bool, stopped);

    Framer framer;
    QCOMPARE(feed(framer, stream), expected);
    QCOMPARE(framer.isStopped(), stopped);
}

// The good record in front of the error still comes out, and nothing after the error does.
void TestFramer::readerErrorAfterGoodRecord()
{
    const QByteArray good = TagEventRecord::make(CMD_TAG_EVENT, 1, 0x0A1B2C3D4E5F6071).bytes();
    const QByteArray error = readerError + QByteArray::fromHex("0003 1900");

    {
        Framer framer;
        QCOMPARE(feed(framer, good + error + good),
                 (QStringList{describe(good), "reader error 00000001"}));
        QVERIFY(framer.isStopped());
        QCOMPARE(framer.bufferedBytes(), qsizetype(0));
    }
    {
        Framer framer;
        QCOMPARE(feed(framer, good + error.first(2)), described({good}));
        QVERIFY(!framer.isStopped());
        QCOMPARE(feed(framer, error.sliced(2) + good), QStringList{"reader error 00000001"});
    }
}

void TestFramer::nothingAfterStopEvenWhenAppendedLater()
{
    const QByteArray good = record(25);
    Framer framer;
    QCOMPARE(feed(framer, readerError), QStringList{"reader error 00000001"});
    QCOMPARE(feed(framer, good), QStringList());
    framer.append(good);
    framer.append(refusal);
    QVERIFY(!framer.next());
    QCOMPARE(framer.bufferedBytes(), qsizetype(0));
    QVERIFY(framer.isStopped());
}

void TestFramer::resetMakesItWorkAgain()
{
    const QByteArray good = record(25);
    Framer framer;
    QCOMPARE(feed(framer, refusal), QStringList{"password refused"});
    framer.reset();
    QVERIFY(!framer.isStopped());
    QCOMPARE(feed(framer, good), described({good}));

    // An incomplete record from before the reset does not shift what comes after it.
    QCOMPARE(feed(framer, good.first(10)), QStringList());
    framer.reset();
    QCOMPARE(framer.bufferedBytes(), qsizetype(0));
    QCOMPARE(feed(framer, good + good), described({good, good}));
}

void TestFramer::sameRecordsWholeByteByByteAndInChunks_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("expected");

    const QByteArray event =
        TagEventRecord::make(CMD_TAG_EVENT, 1, 0x1122334455667788, 7, 2).bytes();
    const QByteArray buffered = TagEventRecord::make(CMD_GET_BUFFER, 0, 0x99, 8, 3).bytes();
    const QByteArray shortHead = record(3, 0, CMD_GET_BUFFER);
    const QByteArray readAnswer = record(129, '\x42', CMD_READFLASH);
    const QByteArray writeAnswer = record(17, '\x04', CMD_WRITEFLASH);
    const QByteArray odd = record(1001, '\x33');
    const QByteArray longest = record(65535, '\x7E');

    QTest::newRow("mixed records")
        << event + buffered + shortHead + readAnswer + odd + writeAnswer + longest + event
        << described({event, buffered, shortHead, readAnswer, odd, writeAnswer, longest, event});
    QTest::newRow("incomplete record at the end")
        << event + readAnswer + odd.first(500) << described({event, readAnswer});
    QTest::newRow("reader error in the middle")
        << event + writeAnswer + readerError + event + refusal
        << described({event, writeAnswer}) + QStringList{"reader error 00000001"};
    QTest::newRow("refusal after records")
        << buffered + buffered + refusal + odd
        << described({buffered, buffered}) + QStringList{"password refused"};
}

void TestFramer::sameRecordsWholeByteByByteAndInChunks()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, expected);

    Framer whole;
    QCOMPARE(feed(whole, stream), expected);

    Framer byByte;
    QStringList bytewise;
    for (qsizetype i = 0; i < stream.size(); ++i)
        bytewise += feed(byByte, stream.sliced(i, 1));
    QCOMPARE(bytewise, expected);
    QCOMPARE(byByte.bufferedBytes(), whole.bufferedBytes());

    for (quint32 seed = 1; seed <= 20; ++seed) {
        QRandomGenerator random(seed);
        Framer chunked;
        QStringList chunkwise;
        for (qsizetype pos = 0; pos < stream.size();) {
            const qsizetype size = std::min<qsizetype>(random.bounded(1, 300), stream.size() - pos);
            chunkwise += feed(chunked, stream.sliced(pos, size));
            pos += size;
        }
        QVERIFY2(chunkwise == expected, qPrintable(QStringLiteral("seed %1").arg(seed)));
        QCOMPARE(chunked.bufferedBytes(), whole.bufferedBytes());

        Framer inPlace;
        QStringList placewise;
        for (qsizetype pos = 0; pos < stream.size();) {
            const qsizetype size = std::min<qsizetype>(random.bounded(1, 300), stream.size() - pos);
            placewise += fillAndTake(inPlace, stream.sliced(pos, size), size + random.bounded(64));
            pos += size;
        }
        QVERIFY2(placewise == expected, qPrintable(QStringLiteral("in place, seed %1").arg(seed)));
        QCOMPARE(inPlace.bufferedBytes(), whole.bufferedBytes());
    }
}

QTEST_APPLESS_MAIN(TestFramer)
#include "tst_framer.moc"
