/*
 * Tests the capture file format from both sides: what CaptureWriter puts in a buffer, and what
 * CaptureReader makes of intact and damaged bytes. Expected and broken files are assembled with
 * the support helpers, then run through readAll, which gathers chunks and the final error in one
 * ReadResult. Everything stays in memory, so no test depends on another or on a file on disk.
 */
#include "protocol/capture.h"
#include "tests/support/capturebytes.h"

#include <QBuffer>
#include <QTest>
#include <QtEndian>

using namespace dravion;

namespace {

QByteArray header(quint16 version = CAPTURE_VERSION, quint16 size = CAPTURE_HEADER_SIZE)
{
    return support::captureHeader(version, size);
}

// A count other than the default puts a length in the chunk's head that its bytes do not have, as
// the oversized row needs.
QByteArray chunk(quint64 microseconds, QByteArrayView bytes, qint64 count = -1)
{
    return support::captureChunk(microseconds, bytes, count);
}

struct ReadResult
{
    bool headerOk = false;
    QList<CaptureChunk> chunks;
    QString error;
    qint64 errorOffset = -1;
};

ReadResult readAll(const QByteArray& file)
{
    QBuffer buffer;
    // The data has to be set before opening, as QBuffer ignores setData while it is open.
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    CaptureReader reader(&buffer);
    ReadResult result;
    result.headerOk = reader.readHeader();
    if (result.headerOk)
        while (std::optional<CaptureChunk> c = reader.next())
            result.chunks.append(*c);
    // Asked for only after the loop: next() comes back empty both at a proper end and at damage,
    // and the error text alone tells them apart.
    result.error = reader.errorString();
    result.errorOffset = reader.errorOffset();
    return result;
}

} // namespace

class TestCapture : public QObject
{
    Q_OBJECT

private slots:
    void writtenFileReadsBackChunkByChunk()
    {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        CaptureWriter writer(&buffer);
        QVERIFY(writer.writeHeader());
        QVERIFY(writer.writeChunk(0, QByteArray::fromHex("0000000000031900")));
        QVERIFY(writer.writeChunk(1500, QByteArray(1, '\x7f')));
        // A clock that steps back is kept from going backwards.
        QVERIFY(writer.writeChunk(1000, QByteArrayLiteral("abc")));
        buffer.close();

        // Comparing raw bytes catches a format change that writer and reader share, which reading
        // back would miss. The third chunk was written at 1000 but is expected at 1500, the time
        // before it; the reader refuses falling times but takes equal ones.
        QCOMPARE(buffer.data(), header() + chunk(0, QByteArray::fromHex("0000000000031900")) +
                                    chunk(1500, QByteArray(1, '\x7f')) +
                                    chunk(1500, QByteArrayLiteral("abc")));
        const ReadResult read = readAll(buffer.data());
        QVERIFY(read.headerOk);
        QCOMPARE(read.error, QString());
        QCOMPARE(read.chunks.size(), 3);
        QCOMPARE(read.chunks[1].microseconds, 1500u);
        QCOMPARE(read.chunks[2].bytes, QByteArrayLiteral("abc"));
    }

    void largeBytesAreSplitIntoChunks()
    {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        CaptureWriter writer(&buffer);
        QVERIFY(writer.writeHeader());
        // Five bytes over the limit makes two chunks, and both must carry the time 7 of the single
        // call.
        const QByteArray big(CAPTURE_MAX_CHUNK + 5, 'x');
        QVERIFY(writer.writeChunk(7, big));
        const ReadResult read = readAll(buffer.data());
        QCOMPARE(read.chunks.size(), 2);
        QCOMPARE(read.chunks[0].bytes.size() + read.chunks[1].bytes.size(), big.size());
        QCOMPARE(read.chunks[1].microseconds, 7u);
    }

    // Each row gives a file, the number of chunks readable before the damage, the offset to be
    // reported and a fragment of the message.
    void damagedFilesNameTheOffset_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("goodChunks");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QString>("says");

        const QByteArray one = chunk(10, "ab");
        QTest::newRow("empty file") << QByteArray() << 0 << qint64(0) << "not a capture file";
        // At 14 bytes this is also shorter than a header, yet it must be reported as foreign, not
        // as cut.
        QTest::newRow("other file")
            << QByteArray("PK\x03\x04 something") << 0 << qint64(0) << "not a capture file";
        QTest::newRow("header cut")
            << header().first(12) << 0 << qint64(12) << "ends inside its 16-byte header";
        QTest::newRow("unknown version") << header(2) << 0 << qint64(8) << "version 2";
        QTest::newRow("wrong header size") << header(1, 20) << 0 << qint64(10) << "not 20";
        // A cut chunk is reported at its start, not where the file ends: 16 for the header plus 14
        // for the first chunk (12 of head, 2 of bytes) is 30.
        QTest::newRow("chunk head cut")
            << header() + one + chunk(20, "cd").first(5) << 1 << qint64(16 + one.size())
            << "inside a chunk's 12-byte head";
        QTest::newRow("chunk bytes cut") << header() + one + chunk(20, "cdef").first(14) << 1
                                         << qint64(16 + one.size()) << "2 of its 4 bytes";
        // A bad length is reported at the length field, 8 bytes into the head after the time: 30 +
        // 8 = 38.
        QTest::newRow("zero-length chunk") << header() + one + chunk(20, "") << 1
                                           << qint64(16 + one.size() + 8) << "a chunk of 0 bytes";
        QTest::newRow("oversized chunk") << header() + chunk(20, "cd", CAPTURE_MAX_CHUNK + 1) << 0
                                         << qint64(16 + 8) << "a chunk of 16777217 bytes";
        QTest::newRow("time goes back")
            << header() + one + chunk(5, "cd") + chunk(30, "ef") << 1 << qint64(16 + one.size())
            << "before the previous chunk's 10 us";
    }

    void damagedFilesNameTheOffset()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, goodChunks);
        QFETCH(qint64, offset);
        QFETCH(QString, says);

        const ReadResult read = readAll(file);
        // Nothing from the damage on is given.
        QCOMPARE(read.chunks.size(), goodChunks);
        // This exact check is needed besides the text one, since "offset 1" would also be found in
        // "offset 16".
        QCOMPARE(read.errorOffset, offset);
        QVERIFY2(read.error.contains(QStringLiteral("offset %1").arg(offset)),
                 qPrintable(read.error));
        QVERIFY2(read.error.contains(says), qPrintable(read.error));
    }

    void headerAloneIsAnEmptyCapture()
    {
        // Unlike a file of no bytes, a header with nothing after it is valid.
        const ReadResult read = readAll(header());
        QVERIFY(read.headerOk);
        QVERIFY(read.chunks.isEmpty());
        QCOMPARE(read.error, QString());
    }
};

QTEST_GUILESS_MAIN(TestCapture)
#include "tst_capture.moc"
