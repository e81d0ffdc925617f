// The transport on its own, against the in-process simulated reader: what it reports, in which
// order, for each way a connection goes.
#include "protocol/records.h"
#include "protocol/transport.h"
#include "simulator/simulator.h"
#include "tests/support/listeningreader.h"
#include "tests/support/step.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

using namespace dravion;

namespace {

// Blanks are stripped before decoding, so a record can be written in groups: "04030201 0003 1900"
// gives eight bytes.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Wire bytes of one tag event. The tests pass action 1 for a tag entering and 0 for one leaving.
QByteArray tagEvent(quint8 action, quint64 tag)
{
    return TagEventRecord::make(CMD_TAG_EVENT, action, tag).bytes();
}

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    // Port 0 lets the system choose a free port. Closing the probe gives that port up again, so a
    // connection to it is refused; a return of 0 means that no port could be had.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Everything the transport reports, in order; the records as "record:" and their hex digits.
struct Log
{
    QStringList entries;
    // The raw bytes as they are reported, kept apart from the records cut out of them, so that a
    // test can compare them with what the reader sent.
    QByteArray received;

    // With no context object the lambdas run directly inside each emit, so the entries stand in
    // the order of the signals. They hold the address of this log: a copy of it would not go on
    // filling.
    explicit Log(ReaderTransport& transport)
    {
        QObject::connect(&transport, &ReaderTransport::connecting, [this] { add("connecting"); });
        QObject::connect(&transport, &ReaderTransport::connected, [this] { add("connected"); });
        QObject::connect(&transport, &ReaderTransport::received,
                         [this](QByteArrayView bytes) { received += bytes.toByteArray(); });
        // One readyRead can stand for several records, so they are taken until none is complete.
        // Each is turned into text before the next is asked for, so no view is kept.
        QObject::connect(&transport, &ReaderTransport::readyRead, [this, &transport] {
            while (const std::optional<QByteArrayView> record = transport.nextRecord())
                add("record:" + record->toByteArray().toHex());
        });
        QObject::connect(&transport, &ReaderTransport::disconnected,
                         [this] { add("disconnected"); });
        QObject::connect(&transport, &ReaderTransport::readerClosed,
                         [this] { add("reader closed"); });
        QObject::connect(&transport, &ReaderTransport::failed,
                         [this](QAbstractSocket::SocketError error, const QString& reason) {
                             add(QStringLiteral("failed:%1:%2").arg(int(error)).arg(reason));
                         });
        QObject::connect(&transport, &ReaderTransport::passwordRefused,
                         [this] { add("password refused"); });
        // The code is padded to eight hex digits: 0x01020304 is logged as "reader error:01020304".
        QObject::connect(&transport, &ReaderTransport::readerError, [this](quint32 init) {
            add(QStringLiteral("reader error:%1").arg(init, 8, 16, QLatin1Char('0')));
        });
    }
    void add(const QString& entry) { entries << entry; }
};

// The reader's end as a plain socket, for what the transport sees of the system: the socket it
// made is kept by the factory, the reader's end written directly.
struct PlainPeer
{
    QTcpServer server;
    // Turns null by itself when the socket is deleted, as the transport's side decides how long
    // the socket lives.
    QPointer<QTcpSocket> client; // the transport's socket
    // Owned by the server, as its pending connections are; not to be deleted here.
    QTcpSocket* reader = nullptr;

    // The server must listen first, as open() needs its port, and the factory must be set before
    // open() for the socket to be caught. False means that some stage failed or timed out; the
    // callers check it.
    bool connect(ReaderTransport& transport)
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        transport.setSocketFactory([this](QObject* owner) {
            client = new QTcpSocket(owner);
            return client.data();
        });
        transport.open(QHostAddress(QHostAddress::LocalHost), server.serverPort());
        if (!server.waitForNewConnection(10'000))
            return false;
        reader = server.nextPendingConnection();
        // Accepting the connection on the server does not yet make the transport active; that
        // takes turns of the event loop, which qWaitFor runs.
        return reader && QTest::qWaitFor([&] { return transport.isActive(); });
    }
};

} // namespace

// The tests talk either to the simulated reader, where the protocol matters, or to a PlainPeer,
// where the socket itself is looked at. Each test makes its own transport and attaches the log
// before opening it, so that "connecting" is caught too.
class TestTransport : public QObject
{
    Q_OBJECT

private:
    // Made by startReader() and dropped in cleanup(); it stays null in the tests that use a
    // PlainPeer.
    std::unique_ptr<sim::Simulator> reader;

    // A failing QVERIFY returns from this function alone, not from the test that called it; the
    // callers run it through STEP.
    void startReader()
    {
        sim::Options options;
        options.keepReceived = true;
        reader = dravion::support::listeningReader(options);
        QVERIFY(reader);
    }

    // The log must be empty on entry, as its whole content is compared. The reader must have no
    // other client logged in either, since the count has to be exactly 1; a test that connects
    // twice first waits for the old client to go.
    void connectTo(ReaderTransport& transport, const Log& log)
    {
        transport.open(QHostAddress(QHostAddress::LocalHost), reader->serverPort());
        QTRY_VERIFY(transport.isActive());
        QTRY_COMPARE(reader->loggedInCount(), 1);
        QCOMPARE(log.entries, (QStringList{"connecting", "connected"}));
    }

private slots:
    // Qt Test runs this after every test function and every data row, also after a failed one, so
    // no row meets the clients of the row before.
    void cleanup() { reader.reset(); }

    // Each row gives the raw bytes sent, whether the reader then closes, the entries expected
    // after the two of connecting, and the bytes left over. "disconnected" comes before the entry
    // that tells the cause.
    void howTheConnectionEnds_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("readerCloses");
        QTest::addColumn<QStringList>("reported"); // after "connecting", "connected"
        QTest::addColumn<int>("held");             // bytes of an incomplete record at the end

        const QByteArray enter = tagEvent(1, 0x11), leave = tagEvent(0, 0x11);
        const QString enterHex = "record:" + enter.toHex(), leaveHex = "record:" + leave.toHex();
        QTest::newRow("records, then the reader closes")
            << enter + leave << true
            << QStringList{enterHex, leaveHex, "disconnected", "reader closed"} << 0;
        // Ten bytes of the second record arrive: too few for a record, so no entry is logged for
        // them, and they are still counted as buffered after the close.
        QTest::newRow("the reader closes inside a record")
            << enter + leave.first(10) << true
            << QStringList{enterHex, "disconnected", "reader closed"} << 10;
        // The refusal ends the connection from the transport's side. The record before it is still
        // delivered, the one after it is not, and nothing stays buffered.
        QTest::newRow("refused password after a record")
            << enter + passwordRefusal().bytes() + leave << false
            << QStringList{enterHex, "disconnected", "password refused"} << 0;
        // The first four bytes are the error code, lowest byte first: 04 03 02 01 is 0x01020304.
        // The leave behind it is not reported.
        QTest::newRow("reader error before a record")
            << hex("04030201 0003 1900") + leave << false
            << QStringList{"disconnected", "reader error:01020304"} << 0;
    }
    void howTheConnectionEnds()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, readerCloses);
        QFETCH(QStringList, reported);
        QFETCH(int, held);
        STEP(startReader());
        ReaderTransport transport;
        Log log(transport);
        STEP(connectTo(transport, log));

        reader->sendRaw(sent);
        // In the other rows the reader stays open, so the end must come from the transport's own
        // reading of the bytes.
        if (readerCloses)
            reader->closeClients();
        const QStringList expected = QStringList{"connecting", "connected"} + reported;
        QTRY_COMPARE(log.entries, expected);
        QVERIFY(!transport.isActive());
        QCOMPARE(transport.bufferedBytes(), qsizetype(held));
        // Also holds for the rows with a record after the refusal or the error: its bytes are
        // reported as received though it never becomes a record.
        QCOMPARE(log.received, sent);
        // Nothing more comes, and closing again reports nothing.
        transport.close();
        QTRY_COMPARE(reader->clientCount(), 0);
        QCOMPARE(log.entries, expected);
    }

    // Each slice is reported as it came before its records are taken; together they are the
    // stream.
    void receivedIsTheStreamInSlices()
    {
        STEP(startReader());
        ReaderTransport transport;
        // Seven bytes are fewer than a record has, so no slice can carry a whole one and the
        // records must be put together across slices.
        transport.setReadSlices(7, std::chrono::nanoseconds(0));
        Log log(transport);
        QList<qsizetype> slices;
        connect(&transport, &ReaderTransport::received, this,
                [&](QByteArrayView bytes) { slices << bytes.size(); });
        STEP(connectTo(transport, log));
        const QByteArray stream = tagEvent(1, 0x21) + tagEvent(1, 0x22) + tagEvent(0, 0x21);
        reader->sendRaw(stream);
        // Two entries from connecting and three records.
        QTRY_COMPARE(log.entries.size(), 2 + 3);
        QCOMPARE(log.received, stream);
        QVERIFY(std::all_of(slices.begin(), slices.end(), [](qsizetype n) { return n <= 7; }));
        QCOMPARE(log.entries.last(), "record:" + tagEvent(0, 0x21).toHex());
    }

    // The attempt never connected, so "failed" follows "connecting" with no "disconnected". The
    // reason is compared word for word; ConnectionRefusedError is 0, so the entry reads
    // "failed:0:Connection refused".
    void refusedAttemptReportsTheSystemsReason()
    {
        ReaderTransport transport;
        Log log(transport);
        transport.open(QHostAddress(QHostAddress::LocalHost), closedPort());
        QTRY_COMPARE(log.entries.size(), 2);
        QCOMPARE(
            log.entries,
            (QStringList{"connecting", QStringLiteral("failed:%1:Connection refused")
                                           .arg(int(QAbstractSocket::ConnectionRefusedError))}));
        QVERIFY(!transport.isActive());
    }

    // Only an active connection is closed with a report; abandon() reports nothing; sending
    // goes out only while active.
    void closingAndSending()
    {
        STEP(startReader());
        ReaderTransport transport;
        Log log(transport);
        // Nothing has been opened yet: all three calls must pass without a report.
        transport.close();
        transport.disconnectFromReader();
        transport.send(BufferCommand::make(CMD_GET_BUFFER).bytes());
        QVERIFY(log.entries.isEmpty());

        STEP(connectTo(transport, log));
        // Set up after the login, so that only the records sent from here on are counted.
        QSignalSpy records(reader.get(), &sim::Simulator::recordReceived);
        const QByteArray clear = BufferCommand::make(CMD_CLEAR_BUFFER).bytes();
        transport.send(clear);
        QVERIFY(transport.flush());
        // Sent before the gentle close, so it still leaves.
        transport.send(clear);
        transport.disconnectFromReader();
        // Compared without waiting: the report is made before disconnectFromReader() returns.
        QCOMPARE(log.entries.last(), QStringLiteral("disconnected"));
        transport.send(clear); // no longer active: dropped
        // Waits for the reader to let the client go, as the second connectTo() expects exactly one
        // logged in.
        QTRY_COMPARE(reader->clientCount(), 0);
        QTRY_COMPARE(records.size(), 2);
        QCOMPARE(records[0][1].toByteArray(), clear);
        QCOMPARE(records[1][1].toByteArray(), clear);

        // connectTo() compares the whole log, so the entries of the first connection must go.
        log.entries.clear();
        STEP(connectTo(transport, log));
        transport.abandon();
        QTRY_COMPARE(reader->clientCount(), 0);
        QCOMPARE(log.entries, (QStringList{"connecting", "connected"}));
        QVERIFY(!transport.isActive());
    }

    // A new attempt drops the connection that stands without a report, and what it held.
    void openAgainDropsTheOldConnectionSilently()
    {
        STEP(startReader());
        ReaderTransport transport;
        Log log(transport);
        STEP(connectTo(transport, log));
        // Half a record stays in the buffer. Were it kept, the next connection's first bytes would
        // be joined to it.
        reader->sendRaw(tagEvent(1, 0x31).first(12));
        QTRY_COMPARE(transport.bufferedBytes(), qsizetype(12));
        transport.open(QHostAddress(QHostAddress::LocalHost), reader->serverPort());
        // Checked before the event loop runs again, so it is open() itself that empties the
        // buffer.
        QCOMPARE(transport.bufferedBytes(), qsizetype(0));
        QTRY_VERIFY(transport.isActive());
        QCOMPARE(log.entries, (QStringList{"connecting", "connected", "connecting", "connected"}));
        QTRY_COMPARE(reader->clientCount(), 1);
    }

    // The ends are known from connected() on, as the reader's side sees them, and forgotten
    // with the connection.
    void endsOfTheConnection()
    {
        ReaderTransport transport;
        ReaderTransport::Endpoint local, peer;
        // The ends are copied inside the slot, which proves that they are known while connected()
        // is being emitted and not just later.
        connect(&transport, &ReaderTransport::connected, this, [&] {
            local = transport.localEnd();
            peer = transport.peerEnd();
        });
        QVERIFY(transport.localEnd().address.isNull());
        PlainPeer reader;
        QVERIFY(reader.connect(transport));
        QCOMPARE(peer.address, QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(peer.port, reader.server.serverPort());
        // What the reader sees as its peer is the transport's local end, so the two sides check
        // each other.
        QCOMPARE(local.address, reader.reader->peerAddress());
        QCOMPARE(local.port, reader.reader->peerPort());
        QCOMPARE(transport.peerEnd().port, peer.port);
        transport.close();
        QVERIFY(transport.localEnd().address.isNull());
        QCOMPARE(transport.peerEnd().port, quint16(0));
    }

#ifdef Q_OS_LINUX
    // What the reader sent counts from the moment the system holds it, before the read loop has
    // run, until the read loop has taken it.
    void readerHasSentWhatTheSystemHolds()
    {
        ReaderTransport transport;
        Log log(transport);
        PlainPeer reader;
        QVERIFY(reader.connect(transport));
        QVERIFY(!transport.readerHasSent());
        const QByteArray event = tagEvent(1, 0x41);
        reader.reader->write(event);
        QVERIFY(reader.reader->flush());
        // poll() waits on the transport's own descriptor without running the event loop. The bytes
        // are then in the system while the transport cannot have read them; a QTRY wait here would
        // let it take them.
        pollfd arrived{int(reader.client->socketDescriptor()), POLLIN, 0};
        QCOMPARE(::poll(&arrived, 1, 10'000), 1);
        QVERIFY(transport.readerHasSent());
        QTRY_COMPARE(log.entries.last(), "record:" + event.toHex());
        QVERIFY(!transport.readerHasSent());
        transport.close();
        QVERIFY(!transport.readerHasSent());
    }

    // The expected times fit half the given seconds of idling and a sixth between probes, in whole
    // seconds and at least 1: 60 gives 30 and 10, 10 gives 5 and 1. With three probes that is 30 +
    // 3 * 10 = 60 seconds for the first.
    void keepAlive_data()
    {
        QTest::addColumn<int>("seconds"); // below 0: not set
        QTest::addColumn<int>("on");
        QTest::addColumn<int>("idle");
        QTest::addColumn<int>("interval");

        QTest::newRow("not set: the system's setting") << -1 << 0 << 0 << 0;
        QTest::newRow("off") << 0 << 0 << 0 << 0;
        QTest::newRow("a minute") << 60 << 1 << 30 << 10;
        QTest::newRow("ten seconds") << 10 << 1 << 5 << 1;
        QTest::newRow("one second: at least a second each") << 1 << 1 << 1 << 1;
    }
    void keepAlive()
    {
        QFETCH(int, seconds);
        QFETCH(int, on);
        QFETCH(int, idle);
        QFETCH(int, interval);
        ReaderTransport transport;
        if (seconds >= 0)
            transport.setKeepAlive(std::chrono::seconds(seconds));
        PlainPeer reader;
        QVERIFY(reader.connect(transport));
        const int fd = int(reader.client->socketDescriptor());
        // Reads an option back from the system. A failed call gives -1, which no row expects, so
        // it cannot pass for a value.
        const auto option = [fd](int level, int name) {
            int value = -1;
            socklen_t size = sizeof value;
            return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
        };
        QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), on);
        // With keep-alive off the other options hold the system's defaults, which are not the
        // transport's to set.
        if (!on)
            return;
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), idle);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), interval);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    }
#endif
};

// The sockets need an event loop, which the core application gives; no display is needed.
QTEST_GUILESS_MAIN(TestTransport)
#include "tst_transport.moc"
