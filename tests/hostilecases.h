#pragma once

// What a hostile reader sends, for the hostile-reader tests of both tools: records of every kind
// and length, seeded streams of random bytes and of random records, and a way to hand the tool
// a stream in pieces that it has read one by one.
#include "gui/readerconnection.h"
#include "protocol/records.h"
#include "simulator/simulator.h"

#include <QByteArrayList>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>

namespace hostile {

// Event timestamps, so that a line shows the same text however often a record is sent.
inline constexpr quint64 fixedTime = 0x0007'0605'0403'0201;

inline constexpr int floodEvents = 1'000'000;

// How long a wait for a MiB or a flood may take (ms). A wait that fails goes on for twice as long
// again before it reports, still within Qt Test's limit for one test function.
inline constexpr int longWait = 60'000;

inline dravion::sim::Options readerOptions()
{
    dravion::sim::Options options;
    options.clock = [] { return fixedTime; };
    options.keepReceived = true;
    return options;
}

inline QByteArray tagEvent(quint16 cmd, quint8 action, quint64 tag)
{
    return dravion::TagEventRecord::make(cmd, action, tag, fixedTime).bytes();
}
inline QByteArray liveEvent(quint8 action, quint64 tag)
{
    return tagEvent(dravion::CMD_TAG_EVENT, action, tag);
}
inline QByteArray bufferedEvent(quint8 action, quint64 tag)
{
    return tagEvent(dravion::CMD_GET_BUFFER, action, tag);
}

// A record of any Struct_Length: the head, then `fill` up to that length (a length below the
// head's own size gives the head alone).
inline QByteArray record(quint16 cmd, quint16 length, char fill = '\x5A')
{
    dravion::BufferCommand head;
    head.setHead(cmd, length);
    QByteArray bytes = head.bytes();
    if (length > bytes.size())
        bytes.append(QByteArray(length - bytes.size(), fill));
    return bytes;
}

// A readflash (with its data) or writeflash answer as the reader sends it.
inline QByteArray flashAnswer(quint16 cmd, quint64 tag, quint8 result, QByteArrayView data = {})
{
    if (cmd == dravion::CMD_READFLASH)
        return dravion::ReadFlashAnswer::make(tag, result, data).message();
    Q_ASSERT(cmd == dravion::CMD_WRITEFLASH && data.isEmpty());
    return dravion::WriteFlashAnswer::make(tag, result).bytes();
}

inline QByteArray joined(const QByteArrayList& records)
{
    return records.join();
}

// How many of the records lie wholly within the first `count` bytes of their stream.
inline int wholeWithin(const QByteArrayList& records, qsizetype count)
{
    int whole = 0;
    for (const QByteArray& record : records) {
        if (record.size() > count)
            break;
        count -= record.size();
        ++whole;
    }
    return whole;
}

inline QByteArray randomBytes(quint32 seed, qsizetype size)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

// About `size` bytes of records whose Struct_init is 0 and whose everything else is random:
// Struct_Length from 0 to 300 (one in three exactly 25; one below 8 sends the head alone), the
// command most often a live or buffered event with action 0, 1 or 2 for one of the tags 1 to
// `tags`, and random bytes for the rest.
inline QByteArrayList randomRecords(quint32 seed, qsizetype size, int tags)
{
    QRandomGenerator random(seed);
    QByteArrayList records;
    qsizetype total = 0;
    while (total < size) {
        const quint16 length = random.bounded(3) == 0 ? 25 : quint16(random.bounded(301));
        QByteArray bytes(std::max<qsizetype>(dravion::HEAD_SIZE, length), Qt::Uninitialized);
        for (char& byte : bytes)
            byte = char(random.bounded(256));
        const quint32 kind = random.bounded(5);
        const quint16 cmd = kind < 2   ? dravion::CMD_TAG_EVENT
                            : kind < 3 ? dravion::CMD_GET_BUFFER
                                       : quint16(random.bounded(0x10000));
        qToLittleEndian<quint32>(0, bytes.data());
        qToLittleEndian<quint16>(cmd, bytes.data() + 4);
        qToLittleEndian<quint16>(length, bytes.data() + 6);
        if (bytes.size() > 8)
            bytes[8] = char(random.bounded(3));
        if (bytes.size() >= 17)
            qToLittleEndian<quint64>(1 + random.bounded(tags), bytes.data() + 9);
        total += bytes.size();
        records << bytes;
    }
    return records;
}

// Cuts the stream into pieces of 1 to `largest` bytes, seeded.
inline QByteArrayList randomPieces(quint32 seed, const QByteArray& stream, int largest)
{
    QRandomGenerator random(seed);
    QByteArrayList pieces;
    for (qsizetype at = 0; at < stream.size();) {
        const qsizetype piece =
            std::min<qsizetype>(1 + random.bounded(largest), stream.size() - at);
        pieces << stream.sliced(at, piece);
        at += piece;
    }
    return pieces;
}

// Sends the bytes in one write and waits until the tool has read from them.
inline bool sendAndWaitForRead(dravion::sim::Simulator& reader,
                               dravion::ReaderConnection& connection, QByteArrayView bytes)
{
    QSignalSpy reads(&connection, &dravion::ReaderConnection::readyRead);
    reader.sendRaw(bytes);
    return reads.wait(10'000);
}

inline QString describeMismatch(qsizetype cut, const QStringList& seen, const QStringList& expected)
{
    return QStringLiteral("cut after %1 bytes:\n  seen     %2\n  expected %3")
        .arg(cut)
        .arg(seen.join(QStringLiteral("\n           ")),
             expected.join(QStringLiteral("\n           ")));
}

// What a random-stream test sends.
enum class RandomStream
{
    Bytes,        // random bytes
    Records,      // random records in one write
    RecordPieces, // random records in random pieces
};

// Rows of the random-stream tests: the stream, each with its seed.
inline void addRandomStreamRows()
{
    QTest::addColumn<RandomStream>("stream");
    QTest::addColumn<quint32>("seed");
    QTest::newRow("random bytes") << RandomStream::Bytes << 1u;
    QTest::newRow("random bytes, another seed") << RandomStream::Bytes << 2u;
    QTest::newRow("random records") << RandomStream::Records << 3u;
    QTest::newRow("random records in random pieces") << RandomStream::RecordPieces << 4u;
}

// Rows of the longest-record tests: the record in one write, or in pieces of 1000 bytes.
inline void addLongestRecordRows()
{
    QTest::addColumn<int>("piece"); // 0: one write
    QTest::newRow("in one write") << 0;
    QTest::newRow("in pieces of 1000 bytes") << 1000;
}

// Rows of the tests where the reader closes or resets the connection in the middle of a record.
inline void addMidRecordRows()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<int>("partBytes");  // of the record cut short
    QTest::addColumn<bool>("readFirst"); // the tool has read the bytes before the end comes
    for (const bool reset : {false, true}) {
        for (const int partBytes : {5, 13}) {
            for (const bool readFirst : {true, false}) {
                QTest::addRow("%s in the middle of a %s%s", reset ? "reset" : "close",
                              partBytes < dravion::HEAD_SIZE ? "head" : "record",
                              readFirst ? ", read before" : ", right after it")
                    << reset << partBytes << readFirst;
            }
        }
    }
}

} // namespace hostile
