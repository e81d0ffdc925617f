// The simulated reader playing a capture back: what a client gets is the capture's bytes, no more
// and no less, at the recorded pace or as fast as it takes them; a damaged capture is refused
// before anything is served.
#include "protocol/capture.h"
#include "protocol/records.h"
#include "simulator/simulator.h"
#include "tests/support/capturebytes.h"
#include "tests/support/listeningreader.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>

#include <sys/stat.h>

using namespace dravion;
using namespace dravion::sim;

namespace {

// One write of a capture: the time in microseconds and the bytes. Times may not fall from one
// chunk to the next (damagedCapture_data() has 4 us after 5 us refused), but the bytes may end
// inside a record.
struct Chunk
{
    quint64 microseconds;
    QByteArray bytes;
};
using Chunks = QList<Chunk>;

// Sent with sendRaw() once a replay has ended. TCP keeps the order, so whatever the reader sent
// earlier lies in front of it, and chopping these 4 bytes off leaves exactly what the replay
// delivered.
const QByteArray marker = QByteArray::fromHex("EEEEEEEE");

// A record is 25 bytes long; the cuts and byte counts below rest on that.
QByteArray tagEvent(quint8 action, quint64 tag)
{
    return TagEventRecord::make(CMD_TAG_EVENT, action, tag, 0x1234).bytes();
}

// The capture file of the chunks, as the capturing client writes it.
QByteArray captureOf(const Chunks& chunks)
{
    // QBuffer writes straight into this array, so the bytes are here without closing the buffer.
    // With no chunks the result is the header alone, which is what the "empty capture" row plays.
    QByteArray file;
    QBuffer buffer(&file);
    buffer.open(QIODevice::WriteOnly);
    CaptureWriter writer(&buffer);
    writer.writeHeader();
    for (const Chunk& chunk : chunks)
        writer.writeChunk(chunk.microseconds, chunk.bytes);
    return file;
}

// 12 bytes, the time in the first 8 and the count in the last 4. The count is whatever the caller
// says, so a head can announce bytes that do not follow it.
QByteArray chunkHead(quint64 microseconds, quint32 count)
{
    return support::captureChunkHead(microseconds, count);
}

QByteArray header(quint16 version = CAPTURE_VERSION, quint16 size = CAPTURE_HEADER_SIZE)
{
    return support::captureHeader(version, size);
}

// Call write() before start(), which hands the simulator the path of the file. The folder goes
// with this object, so roundTrip() declares it before the simulator, which is then destroyed
// first.
class Replay
{
public:
    bool write(const QByteArray& file)
    {
        // Closed on return, which flushes it to disk before a simulator opens the path.
        QFile out(path());
        return out.open(QIODevice::WriteOnly) && out.write(file) == file.size();
    }
    QString path() const { return dir.filePath(QStringLiteral("replay.dravcap")); }

    std::unique_ptr<Simulator> start(double speed, const QString& password = {})
    {
        // What is not set here keeps its default, so roundTrip() can read the limit in force from
        // a fresh Options().
        Options options;
        options.replayFile = path();
        options.replaySpeed = speed;
        options.password = password;
        return dravion::support::listeningReader(options);
    }

    QTemporaryDir dir;
};

} // namespace

// Each _data() function fills the rows that the test of the same name fetches by column name.
// roundTrip() compares what a client received with the chunks joined together, damagedCapture()
// checks the error of a reader that must not listen, and the pipe test feeds a replay while it
// runs.
class tst_Replay : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void damagedCapture_data();
    void damagedCapture();
    void fromPipeAsItIsWritten();
};

void tst_Replay::roundTrip_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<double>("speed");
    QTest::addColumn<QString>("password");
    // The client sends commands and tags move while it replays: none of it reaches the client.
    QTest::addColumn<bool>("interfere");
    // The client reads only once the replay is held back for it.
    QTest::addColumn<bool>("readLate");

    // 75 bytes. The cuts below give 30, 20 and 25: the first chunk ends 5 bytes into the second
    // record, the next one completes that record, and the last is the third record whole.
    const QByteArray events = tagEvent(1, 1) + tagEvent(1, 2) + tagEvent(0, 1);
    const Chunks recorded{
        {0, events.first(30)}, {10'000, events.sliced(30, 20)}, {30'000, events.sliced(50)}};
    QTest::newRow("records cut anywhere, at the recorded pace")
        << recorded << 1.0 << QString() << false << false;
    // The last chunk is due at 200,000 us, so at speed 10 the replay must take at least 20 ms.
    QTest::newRow("ten times the recorded pace")
        << Chunks{{0, events.first(25)}, {200'000, events.sliced(25)}} << 10.0 << QString() << false
        << false;
    // The second chunk is an hour after the first. Speed 0 has to ignore the times, or the row
    // runs into the 60-second limit of roundTrip().
    QTest::newRow("as fast as the client takes it")
        << Chunks{{0, events}, {3'600'000'000, tagEvent(0, 2)}} << 0.0 << QString() << false
        << false;
    QTest::newRow("after the login") << recorded << 0.0 << QStringLiteral("pw") << false << false;
    QTest::newRow("commands and tags meanwhile get nothing else")
        << recorded << 1.0 << QString() << true << false;
    // Neither chunk is a tag event: they are 8 raw bytes apiece and must come through unchanged.
    QTest::newRow("a refusal and a reader error, as recorded")
        << Chunks{{0, QByteArray::fromHex("5041535300000800")},
                  {1, QByteArray::fromHex("0100000000030800")}}
        << 0.0 << QString() << false << false;
    // Nothing is expected here, so the commands and tags sent meanwhile would show up at once as
    // extra bytes.
    QTest::newRow("empty capture") << Chunks{} << 1.0 << QString() << true << false;
    Chunks large;
    // 41,943 records of 25 bytes are 1,048,575 bytes, one short of a mebibyte; the 40 chunks make
    // 41,943,000 bytes.
    const QByteArray megabyte = tagEvent(1, 3).repeated(41'943);
    for (int i = 0; i < 40; ++i)
        large.append({quint64(i), megabyte});
    QTest::newRow("40 MiB, past the unsent limit") << large << 0.0 << QString() << false << false;
    // Turns the times 0 to 39 us into 0 to 39 ms. The row added above keeps its own copy and is
    // not changed.
    for (Chunk& chunk : large)
        chunk.microseconds *= 1000;
    QTest::newRow("40 MiB a millisecond apart, to a client that reads only once held back")
        << large << 1.0 << QString() << false << true;
}

void tst_Replay::roundTrip()
{
    QFETCH(Chunks, chunks);
    QFETCH(double, speed);
    QFETCH(QString, password);
    QFETCH(bool, interfere);
    QFETCH(bool, readLate);

    Replay replay;
    QVERIFY(replay.write(captureOf(chunks)));
    auto simulator = replay.start(speed, password);
    QVERIFY(simulator);
    QStringList notes;
    connect(simulator.get(), &Simulator::note, this,
            [&notes](const QString& line) { notes.append(line); });
    QByteArray expected;
    for (const Chunk& chunk : std::as_const(chunks))
        expected += chunk.bytes;

    QTcpSocket client;
    QByteArray received;
    QElapsedTimer sinceLogin;
    // With one byte of buffer the socket stops taking data, so the kernel's buffers fill up and
    // the rest piles up unsent in the simulator. The same value tells the readyRead handler below
    // to leave the data alone; size 0, no limit, tells it to read.
    if (readLate)
        client.setReadBufferSize(1);
    connect(&client, &QTcpSocket::readyRead, this, [&] {
        if (client.readBufferSize() == 0)
            received += client.readAll();
    });
    client.connectToHost(QHostAddress::LocalHost, simulator->serverPort());
    QVERIFY(client.waitForConnected());
    if (!password.isEmpty()) {
        // Nothing before the login.
        QTRY_COMPARE(simulator->clientCount(), 1);
        QCOMPARE(simulator->loggedInCount(), 0);
        client.write(password.toLatin1() + '\0');
    }
    // Started before the login is seen, so a late look at loggedInCount() can only lengthen the
    // measured time. The check against the recorded time is a lower bound and stands that.
    sinceLogin.start();
    QTRY_COMPARE(simulator->loggedInCount(), 1);
    if (interfere) {
        client.write(BufferCommand::make(CMD_GET_BUFFER).bytes() +
                     ReadFlashRequest::make(1, 4).bytes());
        // Tags 7 and 8 are in none of the captures, so an event for them would make the comparison
        // at the end fail.
        simulator->enterTag(7);
        simulator->sendEvent(CMD_TAG_EVENT, 1, 8);
    }
    if (readLate) {
        QTRY_VERIFY_WITH_TIMEOUT(simulator->unsentBytes(0) > Options().unsentLimit, 60'000);
        // Held back: no more than a turn's worth of chunks past the limit went out.
        QVERIFY2(simulator->unsentBytes(0) <= Options().unsentLimit + 2 * 1024 * 1024,
                 qPrintable(QString::number(simulator->unsentBytes(0))));
        client.setReadBufferSize(0);
        // Takes what the socket already holds: its readyRead came while the handler was ignoring
        // it and may not come again for those bytes.
        received += client.readAll();
    }
    QTRY_VERIFY_WITH_TIMEOUT(received.size() >= expected.size(), 60'000);
    // Speed 0 has no pace to check and would divide by zero, and an empty capture has no last
    // chunk. The elapsed nanoseconds become microseconds: 30,000 us at speed 1 must take 30 ms or
    // more.
    if (speed > 0 && !chunks.isEmpty())
        QVERIFY2(double(sinceLogin.nsecsElapsed()) / 1000 >=
                     double(chunks.constLast().microseconds) / speed,
                 qPrintable(QStringLiteral("played in %1 ms").arg(sinceLogin.elapsed())));
    // The count in the note is grouped in the English way, as in 41,943,000, whatever the locale
    // of the machine.
    QTRY_VERIFY(notes.contains(QStringLiteral("client 0: capture played to its end (%1 bytes)")
                                   .arg(QLocale(QLocale::English).toString(expected.size()))));
    // Raw bytes still go to every client; once they are there, nothing else came.
    simulator->sendRaw(marker);
    QTRY_VERIFY(received.endsWith(marker));
    QVERIFY(received.chopped(marker.size()) == expected);
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

void tst_Replay::damagedCapture_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("error"); // after the file's path and ": "

    // 90 bytes: a 16-byte header and two chunks of 12 + 25. The last time is 5, so the chunk below
    // at time 9 is in order and each row has just the damage it names.
    const QByteArray good = captureOf({{0, tagEvent(1, 1)}, {5, tagEvent(0, 1)}});
    const QByteArray chunk = chunkHead(9, 25) + tagEvent(1, 2);
    // The length is given because the text holds zero bytes, at which the constructor would
    // otherwise stop.
    QTest::newRow("not a capture") << QByteArray("PASS\0\0\0\0 and more", 17)
                                   << QStringLiteral("damaged capture at offset 0: not a capture");
    QTest::newRow("empty file") << QByteArray()
                                << QStringLiteral("damaged capture at offset 0: not a capture");
    QTest::newRow("header cut short") << header().first(12)
                                      << QStringLiteral("damaged capture at offset 12: the file "
                                                        "ends inside its 16-byte header");
    QTest::newRow("unknown version")
        << header(2) + chunk << QStringLiteral("damaged capture at offset 8: version 2");
    QTest::newRow("chunk head cut short")
        << good + chunk.first(7)
        << QStringLiteral("damaged capture at offset %1: the file ends "
                          "inside a chunk's 12-byte head")
               .arg(good.size());
    QTest::newRow("chunk cut short") << good + chunk.chopped(1)
                                     << QStringLiteral("damaged capture at offset %1: the file "
                                                       "ends inside a chunk: 24 of its 25 bytes")
                                            .arg(good.size());
    // The error points at the count, which follows the 8 bytes of time: offset 90 + 8 = 98. The
    // rows about a cut chunk or a wrong time point at the start of the chunk, 90.
    QTest::newRow("chunk of 0 bytes")
        << good + chunkHead(9, 0) + chunk
        << QStringLiteral("damaged capture at offset %1: a chunk of 0 bytes").arg(good.size() + 8);
    QTest::newRow("chunk larger than a chunk may be")
        << good + chunkHead(9, 0xFFFFFFFF) + chunk
        << QStringLiteral("damaged capture at offset %1: a chunk of 4294967295 bytes")
               .arg(good.size() + 8);
    QTest::newRow("time going back")
        << good + chunkHead(4, 25) + tagEvent(1, 2)
        << QStringLiteral("damaged capture at offset %1: the chunk's time 4 us is before")
               .arg(good.size());
}

// The whole file is checked before anything is served: the reader does not listen at all, and
// says where the damage is.
void tst_Replay::damagedCapture()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, error);

    Replay replay;
    QVERIFY(replay.write(file));
    Options options;
    options.port = 0;
    options.replayFile = replay.path();
    Simulator simulator(options);
    QVERIFY(!simulator.listen());
    // Only the beginning is compared, so the message may go on after the part the row gives.
    QVERIFY2(simulator.errorString().startsWith(replay.path() + QStringLiteral(": ") + error),
             qPrintable(simulator.errorString()));
    QCOMPARE(simulator.serverPort(), quint16(0));
}

// A capture in a pipe is played as it is written: the reader listens before the pipe has a
// writer, each chunk reaches the client before the next is written, and the capture goes to the
// first client only.
void tst_Replay::fromPipeAsItIsWritten()
{
#ifdef Q_OS_WIN
    QSKIP("on Windows a capture is replayed from a file, not a pipe");
#else
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pipe"));
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    Options options;
    options.replayFile = path;
    options.replaySpeed = 0;
    const auto listening = dravion::support::listeningReader(options);
    QVERIFY(listening);
    Simulator& simulator = *listening;
    QStringList notes;
    connect(&simulator, &Simulator::note, this,
            [&notes](const QString& line) { notes.append(line); });

    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, this, [&] { received += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, simulator.serverPort());
    QTRY_COMPARE(simulator.loggedInCount(), 1);
    QFile pipe(path);
    // Opening a pipe for writing waits until its other end is open for reading, so this would hang
    // if the reader had not opened it by now. Unbuffered, because bytes kept back in QFile would
    // leave the comparison in the loop waiting.
    QVERIFY(pipe.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    QByteArray expected;
    pipe.write(header());
    for (int i = 0; i < 5; ++i) {
        const QByteArray event = tagEvent(quint8(i % 2), quint64(i));
        pipe.write(chunkHead(quint64(i), quint32(event.size())) + event);
        expected += event;
        QTRY_COMPARE(received, expected);
    }
    // Connected while the pipe is still open, so the first client's replay is unfinished when the
    // second one is turned down.
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, simulator.serverPort());
    QTRY_VERIFY(notes.contains(
        QStringLiteral("client 1: not replayed: the capture is read from a pipe, and client 0 has "
                       "it")));
    // Closing the only writer gives the reader the end of the file, which ends the replay: 5
    // records of 25 bytes are the 125 in the note.
    pipe.close();
    QTRY_VERIFY(notes.contains(QStringLiteral("client 0: capture played to its end (125 bytes)")));
    simulator.sendRaw(marker);
    QTRY_VERIFY(received.endsWith(marker));
    QCOMPARE(received.chopped(marker.size()), expected);
#endif
}

QTEST_GUILESS_MAIN(tst_Replay)
#include "tst_replay.moc"
