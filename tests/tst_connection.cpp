// The shared connection behaviour against the in-process simulated reader.
#include "gui/readerconnection.h"
#include "protocol/failure.h"
#include "protocol/records.h"
#include "simulator/simulator.h"
#include "tests/support/listeningreader.h"
#include "tests/support/nestedboxes.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

using namespace dravion;

namespace {

// Stands in for a window: the boxes it hands over, and a log of everything shown, in order.
struct FakeWindow
{
    QString address = QStringLiteral("127.0.0.1");
    // Empty until startReader() or the test itself fills it in.
    QString port;
    QString password;
    QString caption = QStringLiteral("Connect");
    QString status = QStringLiteral("disconnected");
    QStringList log;
    // The details below each message box's text, in order.
    QStringList details;
    // Runs while a box is shown, as a modal box keeps dispatching.
    std::function<void()> whileBoxOpen;

    // The order of the lambdas must match the members of ReaderConnection::Controls. They capture
    // this window by pointer, so it has to outlive the connection. The first three read the fields
    // when called, so a test can change the address, port or password after init() has built the
    // connection.
    ReaderConnection::Controls controls()
    {
        return {[this] { return address; },
                [this] { return port; },
                [this] { return password; },
                [this](const QString& text) {
                    caption = text;
                    log << QStringLiteral("caption:") + text;
                },
                [this](const QString& text) {
                    status = text;
                    log << QStringLiteral("status:") + text;
                },
                [this](const QString& text, const QString& below) {
                    // Stored before the box is shown, so code running inside whileBoxOpen already
                    // finds the details.
                    details << below;
                    showBox(QStringLiteral("message:") + text);
                },
                [this](const QString& text) { showBox(QStringLiteral("error:") + text); }};
    }

    // The entry is logged when the box comes up, not when it closes, so whatever happens while it
    // is open stands after it in the log. The call returns when whileBoxOpen does, as a modal box
    // returns once closed.
    void showBox(const QString& entry)
    {
        log << entry;
        if (whileBoxOpen)
            whileBoxOpen();
    }
};

// A socket whose write fails on demand the way a send failure does: the error is reported from
// the event loop, and the socket is aborted right after reporting it, as QAbstractSocket does
// when the system refuses a write.
class FailingSocket : public QTcpSocket
{
public:
    using QTcpSocket::QTcpSocket;
    // Set by a test just before the write that is to fail; the write clears it again.
    bool failNextWrite = false;

protected:
    // std::exchange() reads and clears the flag in one step, so one write fails per request and
    // later ones reach the real socket.
    qint64 writeData(const char* data, qint64 size) override
    {
        if (!std::exchange(failNextWrite, false))
            return QTcpSocket::writeData(data, size);
        // Queued, so that the caller's write has returned before the error arrives. With the
        // socket as context, the call is dropped if the socket is deleted first.
        QMetaObject::invokeMethod(
            this, [this] { fail(); }, Qt::QueuedConnection);
        // Claims that the bytes were accepted, so the caller sees a successful write and learns of
        // the failure from errorOccurred alone.
        return size;
    }

private:
    // The error and its text are set before the signal, because a slot may read them from the
    // socket. abort() still uses the socket after the slots have returned, so a slot that deleted
    // it directly would pull it from under this function.
    void fail()
    {
        setSocketError(QAbstractSocket::NetworkError);
        setErrorString(QStringLiteral("the network refused the write"));
        emit errorOccurred(QAbstractSocket::NetworkError);
        abort();
    }
};

// A socket whose every connection attempt fails as one to a network without a route does: the
// attempt starts, then the system's refusal arrives from the event loop with its text. No packet
// leaves the machine.
class UnreachableSocket : public QTcpSocket
{
public:
    using QTcpSocket::QTcpSocket;

    // The address and port are ignored, so the outcome does not depend on the machine's network or
    // routes.
    void connectToHost(const QString& hostName, quint16 port, OpenMode mode,
                       NetworkLayerProtocol protocol) override
    {
        Q_UNUSED(hostName);
        Q_UNUSED(port);
        Q_UNUSED(mode);
        Q_UNUSED(protocol);
        // The state changes before the function returns, so the caller finds an attempt under way
        // just as with a real socket.
        setSocketState(ConnectingState);
        emit stateChanged(ConnectingState);
        // Queued, so the refusal cannot arrive while the caller is still inside connectToHost().
        QMetaObject::invokeMethod(
            this,
            [this] {
                setSocketError(NetworkError);
                // The socket layer's own text for ENETUNREACH.
                setErrorString(
                    QCoreApplication::translate("QNativeSocketEngine", "Network unreachable"));
                // The socket is already unconnected when errorOccurred is emitted, so a slot that
                // looks at the state finds the attempt over.
                setSocketState(UnconnectedState);
                emit stateChanged(UnconnectedState);
                emit errorOccurred(NetworkError);
            },
            Qt::QueuedConnection);
    }
};

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    // Listening on port 0 lets the system choose a free port, and closing the probe leaves that
    // number without a listener. If listening fails the result is 0, which the connect toggle
    // refuses as unusable, so the test fails instead of trying some other port.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    // Read before close(), after which the server no longer reports the port.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// Each test gets a new FakeWindow and ReaderConnection from init(), and those that need a reader
// start a simulator with startReader(). Both ends of the connection live in this thread, so
// nothing moves between them until a QTRY macro, a spy's wait() or a nested loop runs the event
// loop. Tests therefore check at once what must happen inside a call, and wait for what the other
// end has to notice.
class TestConnection : public QObject
{
    Q_OBJECT

private:
    // Null in the tests that call no startReader(), such as connectionRefused().
    std::unique_ptr<sim::Simulator> reader;
    std::unique_ptr<FakeWindow> window;
    std::unique_ptr<ReaderConnection> connection;

    // Takes the options by value, because keepReceived is switched on in the copy whatever the
    // test passed.
    void startReader(sim::Options options = {})
    {
        options.keepReceived = true;
        reader = support::listeningReader(options);
        // Leaves this helper with the test marked as failed, before a null reader is asked for its
        // port.
        QVERIFY(reader);
        // The port is known once the reader listens. The connection was built earlier, in init(),
        // but it asks the window for the port when it connects.
        window->port = QString::number(reader->serverPort());
    }

    // Needs a started reader and a connection that is not active, since toggle() on an active one
    // disconnects.
    void connectToReader()
    {
        connection->toggle();
        // Waits for both ends: the connection may count itself as active before the reader has
        // handled the login, and a record sent in between could miss its client.
        QTRY_VERIFY(connection->isActive());
        QTRY_COMPARE(reader->loggedInCount(), 1);
    }

    // Every record the connection handed over so far, waiting for `count` of them.
    QList<QByteArray> takeRecords(int count)
    {
        QList<QByteArray> records;
        // nextRecord() gives a view of the record's bytes, so each one is copied before the next
        // is asked for.
        auto drain = [&] {
            while (auto record = connection->nextRecord())
                records << record->toByteArray();
        };
        // Records that came in earlier may bring no further readyRead, so what is there is taken
        // before waiting for the signal.
        drain();
        QSignalSpy ready(connection.get(), &ReaderConnection::readyRead);
        // The five seconds apply to each signal, not to the whole wait. When they run out the list
        // is returned short, and one drain may return more than `count`. Callers compare the
        // complete list, so either case fails the test.
        while (records.size() < count && ready.wait(5000))
            drain();
        return records;
    }

private slots:
    void init()
    {
        // The window comes first, since the connection is built from its controls.
        window = std::make_unique<FakeWindow>();
        connection = std::make_unique<ReaderConnection>(window->controls());
    }

    // Runs after failed tests too. The connection goes first and the window last, because the
    // connection's callbacks point into the window.
    void cleanup()
    {
        connection.reset();
        reader.reset();
        window.reset();
    }

    void statusFollowsTheConnection()
    {
        startReader();
        connectToReader();
        // The caption stays at Connect during the attempt and changes just before the status
        // reports success.
        QCOMPARE(window->log, (QStringList{QStringLiteral("status:connecting ..."),
                                           QStringLiteral("caption:Disconnect"),
                                           QStringLiteral("status:connected!")}));
        window->log.clear();
        connection->toggle();
        // Compared without waiting: a disconnect click updates the window before toggle() returns.
        // The reader notices the closed socket later, hence the wait for clientCount() below.
        QCOMPARE(window->log, (QStringList{QStringLiteral("caption:Connect"),
                                           QStringLiteral("status:disconnected")}));
        QVERIFY(!connection->isActive());
        QTRY_COMPARE(reader->clientCount(), 0);
    }

    void loginBytes_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("sent");
        // Without a password not even the closing zero byte is sent.
        QTest::newRow("empty password sends nothing") << QString() << QByteArray();
        // The length is given because the zero byte belongs to the login; without it QByteArray
        // would stop after the c.
        QTest::newRow("three characters, four bytes")
            << QStringLiteral("abc") << QByteArray("abc\0", 4);
        // One byte per character, not UTF-8: the euro sign becomes 80, x becomes 78, e with acute
        // becomes e9, and 00 ends the login.
        QTest::newRow("code page bytes")
            << QStringLiteral("\u20ACx\u00E9") << QByteArray::fromHex("8078e900");
    }
    void loginBytes()
    {
        QFETCH(QString, password);
        QFETCH(QByteArray, sent);
        sim::Options options;
        // The simulator gets the same password as the window, so the login succeeds and the
        // command sent after it goes through.
        options.password = password;
        startReader(options);
        window->password = password;
        connectToReader();
        // A command after the login shows that nothing else went before it.
        connection->send(BufferCommand::make(CMD_GET_BUFFER).bytes());
        QTRY_COMPARE(reader->receivedBytes(reader->clientIds().value(0)),
                     sent + BufferCommand::make(CMD_GET_BUFFER).bytes());
    }

    void refusalAndReaderError_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused password")
            << QByteArray::fromHex("5041535300000800") << QStringLiteral("Password wrong!");
        // The first four bytes are enough to recognise a refusal. If the connection waited for
        // more, this row would time out without a box.
        QTest::newRow("refusal of only four bytes")
            << QByteArray("PASS") << QStringLiteral("Password wrong!");
        QTest::newRow("reader error") << QByteArray::fromHex("01000000000308001122")
                                      << QStringLiteral("Dravion reports error!");
    }
    // The bad record stands between two good ones in a single write. The first good record must be
    // handed over, the bad one must turn into a box, and the second good one must be dropped
    // although it has already arrived.
    void refusalAndReaderError()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, message);
        startReader();
        connectToReader();
        window->log.clear();
        const QByteArray good = TagEventRecord::make(CMD_TAG_EVENT, 1, 0x1122).bytes();
        reader->sendRaw(good + record + good);

        // takeRecords() asks for records until none is left, and that further call is what meets
        // the bad record.
        QCOMPARE(takeRecords(1), QList<QByteArray>{good});
        QTRY_COMPARE(window->log.size(), 3);
        // The connection is closed first; the box comes after the disconnect handling.
        QCOMPARE(window->log, (QStringList{QStringLiteral("caption:Connect"),
                                           QStringLiteral("status:disconnected"),
                                           QStringLiteral("message:") + message}));
        QVERIFY(!connection->isActive());
        QVERIFY(!connection->nextRecord());
        QTRY_COMPARE(reader->clientCount(), 0);
    }

    void userPasswordRefusedBySimulator()
    {
        sim::Options options;
        options.password = QStringLiteral("secret");
        startReader(options);
        window->password = QStringLiteral("wrong");
        // connectToReader() cannot be used here, since it waits for a login that the reader
        // refuses.
        connection->toggle();
        // Created after toggle() without missing a signal, because the reader's answer cannot
        // arrive before wait() runs the event loop.
        QSignalSpy ready(connection.get(), &ReaderConnection::readyRead);
        QVERIFY(ready.wait(5000));
        // The refusal is screened out here and not returned as a record. The checks below do not
        // wait, so the box must have been shown by the time nextRecord() returns.
        QVERIFY(!connection->nextRecord());
        QCOMPARE(window->log.last(), QStringLiteral("message:Password wrong!"));
        QCOMPARE(window->status, QStringLiteral("disconnected"));
        QCOMPARE(window->caption, QStringLiteral("Connect"));
    }

    void connectionRefused()
    {
        window->port = QString::number(closedPort());
        connection->toggle();
        QTRY_COMPARE(window->log.size(), 3);
        // There is no caption entry, because the caption had not yet left Connect when the attempt
        // failed.
        QCOMPARE(window->log, (QStringList{QStringLiteral("status:connecting ..."),
                                           QStringLiteral("status:disconnected"),
                                           QStringLiteral("message:Connection failed!")}));
        QCOMPARE(window->caption, QStringLiteral("Connect"));
        QVERIFY(!connection->isActive());
    }

    // The box keeps its text and says below it what the user needs: the address and port tried and
    // the system's reason, or the reader's error code.
    void failureBoxGivesDetails_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused") << QStringLiteral("refused")
                                 << QStringLiteral("Connection failed!");
        QTest::newRow("unreachable")
            << QStringLiteral("unreachable") << QStringLiteral("Connection failed!");
        QTest::newRow("reader error")
            << QStringLiteral("reader error") << QStringLiteral("Dravion reports error!");
        QTest::newRow("refused password")
            << QStringLiteral("refused password") << QStringLiteral("Password wrong!");
    }
    void failureBoxGivesDetails()
    {
        QFETCH(QString, failure);
        QFETCH(QString, message);
        QString details;
        // A window's read handler: what the reader sends is screened as it is taken.
        QObject handler;
        // Records are thrown away, but nextRecord() has to be called, since it is what detects an
        // error record or a refusal. Using the local handler as context ends this connection when
        // the test returns.
        connect(connection.get(), &ReaderConnection::readyRead, &handler, [this] {
            while (connection->nextRecord()) {
            }
        });
        if (failure == u"refused") {
            window->port = QString::number(closedPort());
            details = QStringLiteral("Address 127.0.0.1, port %1\nReason: Connection refused")
                          .arg(window->port);
            connection->toggle();
        } else if (failure == u"unreachable") {
            window->address = QStringLiteral("192.0.2.7");
            window->port = QStringLiteral("2683");
            // The factory must be in place before toggle(), which starts the attempt.
            connection->setSocketFactory(
                [](QObject* parent) -> QTcpSocket* { return new UnreachableSocket(parent); });
            details = QStringLiteral("Address 192.0.2.7, port 2683\nReason: Network unreachable");
            connection->toggle();
        } else if (failure == u"reader error") {
            sim::Options options;
            // The simulator puts this value at the start of its records, and the box must show it
            // as eight hex digits behind 0x.
            options.faults.recordInit = 0x8000'00FE;
            startReader(options);
            details = QStringLiteral("Struct_init received: 0x800000FE");
            connectToReader();
            // Logging in brings no record, so a tag is entered to make the reader send the faulty
            // one.
            reader->enterTag(0x42);
        } else {
            sim::Options options;
            options.password = QStringLiteral("secret");
            startReader(options);
            window->password = QStringLiteral("wrong");
            connection->toggle();
        }
        // Exactly one box: a failure reported twice would add a second entry.
        QTRY_COMPARE(window->details.size(), 1);
        QCOMPARE(window->log.last(), QStringLiteral("message:") + message);
        QCOMPARE(window->details.first(), details);
        QVERIFY(!connection->isActive());
    }

    void sendFailureOnAnEstablishedConnection()
    {
        startReader();
        // Becomes null when the socket is deleted, which is how the test sees the moment of
        // deletion.
        QPointer<FailingSocket> socket;
        connection->setSocketFactory([&](QObject* parent) {
            socket = new FailingSocket(parent);
            // Connected inside the factory, before the connection receives the socket and adds its
            // own slots. Slots run in the order they were connected, so "socket error" is logged
            // ahead of the reaction to it.
            connect(socket, &QAbstractSocket::errorOccurred, socket,
                    [this] { window->log << QStringLiteral("socket error"); });
            return socket.get();
        });
        connectToReader();
        window->log.clear();
        QSignalSpy disconnected(connection.get(), &ReaderConnection::disconnected);
        bool socketOutlivedTheBox = false;
        // The nested loop gives a deletion that comes too early the chance to happen while the box
        // is open. It ends when the reader has seen the client go, which also shows that the
        // connection was closed before the box and not after it.
        window->whileBoxOpen = [&] {
            support::runNestedLoopUntil([&] { return reader->clientCount() == 0; });
            // The socket that reported the error is still returning through its report.
            socketOutlivedTheBox = !socket.isNull();
        };

        // Set after the login, so the failure hits an established connection.
        socket->failNextWrite = true;
        // Returns as if the bytes had been sent; the error follows from the event loop during the
        // wait below.
        connection->send(BufferCommand::make(CMD_GET_BUFFER).bytes());
        QTRY_COMPARE(window->log.size(), 5);
        // The error first; closing the connection runs the disconnect handling once; the status
        // says "disconnected" again when the box comes up.
        QCOMPARE(window->log,
                 (QStringList{QStringLiteral("socket error"), QStringLiteral("caption:Connect"),
                              QStringLiteral("status:disconnected"),
                              QStringLiteral("status:disconnected"),
                              QStringLiteral("message:Connection failed!")}));
        // The status is written twice but the disconnect is signalled once: the second status
        // belongs to the failure report.
        QCOMPARE(disconnected.count(), 1);
        QVERIFY(socketOutlivedTheBox);
        QVERIFY(!connection->isActive());
        // Nothing follows from the closed socket, not even a second disconnect.
        QTRY_VERIFY(socket.isNull());
        QCOMPARE(disconnected.count(), 1);
        QCOMPARE(window->log.size(), 5);
    }

    void readerClosesTheConnection()
    {
        startReader();
        connectToReader();
        window->log.clear();
        const QByteArray last = TagEventRecord::make(CMD_TAG_EVENT, 0, 0x77).bytes();
        reader->sendRaw(last);
        reader->closeClients();
        QSignalSpy disconnected(connection.get(), &ReaderConnection::disconnected);
        // Waits for the disconnect without taking a record, so the last one is still in the
        // connection's buffer when the socket closes.
        QVERIFY(disconnected.wait(5000));
        // What the reader sent before closing is still handed over; no failure is reported.
        QCOMPARE(takeRecords(1), QList<QByteArray>{last});
        QCOMPARE(window->log, (QStringList{QStringLiteral("caption:Connect"),
                                           QStringLiteral("status:disconnected")}));
    }

    void closeMidRecordDropsThePartAndReconnectStartsClean()
    {
        startReader();
        connectToReader();
        sim::Faults faults;
        // The reader closes partway through the record, so its remaining bytes do not arrive.
        faults.closeMidRecord = 13;
        reader->setFaults(faults);
        reader->enterTag(0xAB);
        QSignalSpy disconnected(connection.get(), &ReaderConnection::disconnected);
        QVERIFY(disconnected.wait(5000));
        // The incomplete record is not handed over, not even in part.
        QVERIFY(!connection->nextRecord());

        // Without this the next tag event the simulator makes would be cut off as well.
        reader->setFaults({});
        connectToReader();
        const QByteArray event = TagEventRecord::make(CMD_TAG_EVENT, 1, 0xCD).bytes();
        reader->sendRaw(event);
        // Bytes kept from the broken record would stand in front of this one and spoil the
        // comparison.
        QCOMPARE(takeRecords(1), QList<QByteArray>{event});
    }

    // The event loop does not run between the two clicks, so the second meets an attempt still
    // under way. It starts a new attempt instead of cancelling: "connecting ..." is logged twice,
    // "connected!" once, and the reader ends up with one client.
    void restartedAttemptDropsTheOneUnderWay()
    {
        startReader();
        connection->toggle();
        connection->toggle();
        QTRY_VERIFY(connection->isActive());
        QCOMPARE(window->log.count(QStringLiteral("status:connecting ...")), 2);
        QCOMPARE(window->log.count(QStringLiteral("status:connected!")), 1);
        QTRY_COMPARE(reader->clientCount(), 1);
    }

    void unusableInputMakesNoAttempt_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("password");
        // A piece of text the failure must contain, so that the message tells the user what was
        // wrong; the rest of the wording is free.
        QTest::addColumn<QString>("named");
        const QString ip = QStringLiteral("127.0.0.1");
        QTest::newRow("port not a number")
            << ip << QStringLiteral("abc") << QString() << QStringLiteral("'abc'");
        QTest::newRow("port 0") << ip << QStringLiteral("0") << QString()
                                << QStringLiteral("65535");
        QTest::newRow("port past 65535")
            << ip << QStringLiteral("65536") << QString() << QStringLiteral("65535");
        QTest::newRow("negative port")
            << ip << QStringLiteral("-1") << QString() << QStringLiteral("65535");
        QTest::newRow("empty address")
            << QString() << QStringLiteral("2683") << QString() << QStringLiteral("empty");
        // Some address parsers fill in the missing parts of such a form; here all four numbers are
        // required.
        QTest::newRow("short address form") << QStringLiteral("127.1") << QStringLiteral("2683")
                                            << QString() << QStringLiteral("'127.1'");
        // A leading zero is ambiguous: 010 is 10 in decimal but 8 where it is read as octal. The
        // address is refused rather than guessed at.
        QTest::newRow("octal-looking address")
            << QStringLiteral("010.0.0.1") << QStringLiteral("2683") << QString()
            << QStringLiteral("IPv4");
        QTest::newRow("host name") << QStringLiteral("localhost") << QStringLiteral("2683")
                                   << QString() << QStringLiteral("IPv4");
        QTest::newRow("password outside the code page")
            << ip << QStringLiteral("2683") << QStringLiteral("p\u0101ss")
            << QStringLiteral("\u0101");
        // The login ends at its zero byte: the reader would take "ab" and then stray bytes.
        QTest::newRow("password holding a NUL")
            << ip << QStringLiteral("2683") << QString::fromUtf16(u"ab\0cd", 5)
            << QStringLiteral("NUL");
        // The login adds its own zero byte, so this password would send two, and the second would
        // be a stray byte to the reader.
        QTest::newRow("password ending in a NUL")
            << ip << QStringLiteral("2683") << QString::fromUtf16(u"abc\0", 4)
            << QStringLiteral("NUL");
    }
    void unusableInputMakesNoAttempt()
    {
        QFETCH(QString, address);
        QFETCH(QString, port);
        QFETCH(QString, password);
        QFETCH(QString, named);
        window->address = address;
        window->port = port;
        window->password = password;
        try {
            // The failure must be thrown from the click itself, before the window is touched: the
            // log stays empty, without even a "connecting ..." entry.
            connection->toggle();
            QFAIL("the connect toggle accepted unusable input");
        } catch (const Failure& failure) {
            QVERIFY2(failure.text().contains(named), qPrintable(failure.text()));
        }
        QVERIFY(window->log.isEmpty());
        QVERIFY(!connection->isActive());
    }

    void recordsSplitOrMergedComeOutWhole_data()
    {
        QTest::addColumn<int>("delivery");
        QTest::newRow("one byte at a time") << int(sim::Delivery::ByteAtATime);
        QTest::newRow("merged into one write") << int(sim::Delivery::Merged);
    }
    void recordsSplitOrMergedComeOutWhole()
    {
        QFETCH(int, delivery);
        startReader();
        connectToReader();
        sim::Faults faults;
        faults.delivery = sim::Delivery(delivery);
        reader->setFaults(faults);
        QList<QByteArray> sent;
        for (quint64 tag = 1; tag <= 5; ++tag) {
            reader->sendRaw(TagEventRecord::make(CMD_TAG_EVENT, 1, tag).bytes());
            sent << TagEventRecord::make(CMD_TAG_EVENT, 1, tag).bytes();
        }
        // A record of another type at the end shows that the boundary is also found where the type
        // changes.
        reader->sendRaw(BufferCommand::make(CMD_CLEAR_BUFFER).bytes());
        sent << BufferCommand::make(CMD_CLEAR_BUFFER).bytes();
        // Six records in order. A split record handed over early, or two merged ones handed over
        // together, would change the list.
        QCOMPARE(takeRecords(int(sent.size())), sent);
    }

    // A flood of records in one write is taken in turns of the event loop: with a record's bytes
    // a slice and no time to spare, each record comes in a turn of its own, so whatever was
    // posted in a turn runs before the next record. The records come in order and once, also
    // when the reader closes the connection while the rest waits, and none comes after a
    // disconnect click or the window's closing.
    void floodIsTakenInTurns_data()
    {
        QTest::addColumn<QString>("between"); // what happens in the turn after the tenth record
        QTest::addColumn<int>("handed");      // records handed over in the end
        QTest::addColumn<QStringList>("after");
        const QStringList disconnectHandling{QStringLiteral("caption:Connect"),
                                             QStringLiteral("status:disconnected")};
        // The connection stays up, so all 40 records come and no other entry joins the log.
        QTest::newRow("nothing") << QString() << 40 << QStringList();
        // The reader closes while most of the flood is waiting. The disconnect handling must still
        // come after record 40, not in between.
        QTest::newRow("the reader closes") << QStringLiteral("close") << 40 << disconnectHandling;
        // The click falls in the turn after record 10, so records 11 to 40 are dropped although
        // their bytes have arrived.
        QTest::newRow("a disconnect click")
            << QStringLiteral("disconnect") << 10 << disconnectHandling;
        QTest::newRow("the window closes") << QStringLiteral("abandon") << 10 << QStringList();
    }
    void floodIsTakenInTurns()
    {
        QFETCH(QString, between);
        QFETCH(int, handed);
        QFETCH(QStringList, after);
        startReader();
        connectToReader();
        window->log.clear();
        // A slice of one record's length and a time limit of zero end the turn after a single
        // record, the smallest step possible. The order of events is then the same on a fast or a
        // slow machine.
        connection->setReadSlices(TagEventRecord::length, std::chrono::nanoseconds(0));

        QList<QByteArray> sent;
        QByteArray flood;
        for (quint64 tag = 1; tag <= 40; ++tag) {
            sent << TagEventRecord::make(CMD_TAG_EVENT, 1, tag).bytes();
            flood += sent.last();
        }
        QList<QByteArray> records;
        int turnsPosted = 0;
        int turnsRun = 0;
        QStringList outOfTurn;
        QObject context;
        connect(connection.get(), &ReaderConnection::readyRead, &context, [&] {
            while (const std::optional<QByteArrayView> record = connection->nextRecord()) {
                // Each record posts one turn, so before the next record is taken the two counters
                // must be equal. Had two records come in the same turn, the second would find
                // turnsPosted one ahead of turnsRun and be noted in outOfTurn.
                if (turnsRun != turnsPosted)
                    outOfTurn << QStringLiteral("record %1").arg(records.size());
                records << record->toByteArray();
                window->log << QStringLiteral("record");
                ++turnsPosted;
                QTimer::singleShot(0, &context, [&] {
                    // Acts in the tenth turn and no other, so the interruption falls between
                    // records 10 and 11.
                    if (++turnsRun != 10)
                        return;
                    if (between == u"disconnect")
                        connection->toggle();
                    else if (between == u"abandon")
                        connection->abandon();
                });
            }
        });
        reader->sendRaw(flood);
        // Both calls are made before the event loop runs again, so the close follows directly
        // behind the flood.
        if (between == u"close")
            reader->closeClients();
        QTRY_COMPARE(turnsRun, handed);
        // A turn posted now runs after anything the connection still had queued.
        bool settled = false;
        QTimer::singleShot(0, &context, [&] { settled = true; });
        QTRY_VERIFY(settled);
        // The disconnect handling may come later than the last record, so its entries are waited
        // for as well.
        QTRY_COMPARE(window->log.size(), handed + after.size());

        QCOMPARE(records, sent.first(handed));
        QCOMPARE(outOfTurn, QStringList());
        // The joined list checks the order too: the records first, then the disconnect handling
        // where the row expects it.
        QCOMPARE(window->log, QStringList(handed, QStringLiteral("record")) + after);
        // Only the row in which nothing happens has an empty `between`, and only there is the
        // connection still up.
        QCOMPARE(connection->isActive(), between.isEmpty());
    }

    void sendWhileNotConnectedSendsNothing()
    {
        startReader();
        // Neither sent nor kept for later: had it been queued, its bytes would stand before the
        // clear command in the comparison below.
        connection->send(BufferCommand::make(CMD_GET_BUFFER).bytes());
        connectToReader();
        connection->send(BufferCommand::make(CMD_CLEAR_BUFFER).bytes());
        QTRY_COMPARE(reader->receivedBytes(reader->clientIds().value(0)),
                     BufferCommand::make(CMD_CLEAR_BUFFER).bytes());
    }

    // A closing window must not be called back. The socket is closed, as the reader sees, but
    // caption, status and boxes stay untouched, unlike after a disconnect click.
    void abandonRunsNoHandler()
    {
        startReader();
        connectToReader();
        window->log.clear();
        connection->abandon();
        QTRY_COMPARE(reader->clientCount(), 0);
        QVERIFY(window->log.isEmpty());
        QVERIFY(!connection->isActive());
    }

    void recordsArrivingWhileAHandlerShowsABoxAreTakenInsideIt_data()
    {
        QTest::addColumn<int>("delivery");
        QTest::addColumn<bool>("readerCloses"); // after sending the records
        QTest::newRow("each record in one write") << int(sim::Delivery::Whole) << false;
        QTest::newRow("one byte at a time") << int(sim::Delivery::ByteAtATime) << false;
        QTest::newRow("then the reader closes") << int(sim::Delivery::Whole) << true;
    }
    void recordsArrivingWhileAHandlerShowsABoxAreTakenInsideIt()
    {
        QFETCH(int, delivery);
        QFETCH(bool, readerCloses);
        startReader();
        connectToReader();
        sim::Faults faults;
        faults.delivery = sim::Delivery(delivery);
        reader->setFaults(faults);
        // The socket is a child of the connection. The pointer is fetched while the connection is
        // up and becomes null when the socket is deleted.
        const QPointer<QTcpSocket> socket = connection->findChild<QTcpSocket*>();
        QVERIFY(socket);
        QSignalSpy disconnected(connection.get(), &ReaderConnection::disconnected);

        const QByteArray first = TagEventRecord::make(CMD_TAG_EVENT, 1, 0x10).bytes();
        QList<QByteArray> later;
        // Tags 0x11 to 0x14 make four events, and the command after them makes five records to be
        // taken while the box is open.
        for (quint64 tag = 0x11; tag <= 0x14; ++tag)
            later << TagEventRecord::make(CMD_TAG_EVENT, 1, tag).bytes();
        later << BufferCommand::make(CMD_CLEAR_BUFFER).bytes();

        // A window's read handler: the first record's handling shows a box, and the reader sends
        // the others while it is open.
        QList<QByteArray> taken;
        QList<int> boxesOpen; // for each record taken, how many boxes were open
        int open = 0;
        bool closedByCondition = false;
        bool socketOutlivedTheBox = false;
        QObject handler;
        // This handler is entered again from its own nested loop. The outer call takes the first
        // record and opens the box; the inner ones take the rest and return to it.
        connect(connection.get(), &ReaderConnection::readyRead, &handler, [&] {
            while (const auto record = connection->nextRecord()) {
                taken << record->toByteArray();
                boxesOpen << open;
                // Records after the first open no box; without this each would start another
                // nested loop inside the last.
                if (taken.size() > 1)
                    continue;
                ++open;
                for (const QByteArray& bytes : std::as_const(later))
                    reader->sendRaw(bytes);
                if (readerCloses)
                    reader->closeClients();
                // Waits for six records in all and for as many disconnects as the row expects,
                // none or one. Should they not come, the result is false and the check below
                // explains why.
                closedByCondition = support::runNestedLoopUntil([&] {
                    return taken.size() == 1 + later.size() &&
                           disconnected.count() == int(readerCloses);
                });
                // The socket is still returning through the read notification of this handler.
                socketOutlivedTheBox = !socket.isNull();
                --open;
            }
        });
        reader->sendRaw(first);
        // The wait cannot look at its condition before the handler has returned, box included, so
        // the values checked below are final.
        QTRY_VERIFY(!taken.isEmpty());
        QVERIFY2(closedByCondition, "what the reader sent while the box was open waited until it "
                                    "was closed");
        QCOMPARE(taken, QList<QByteArray>{first} + later);
        // The first record was taken with no box open, the other five with the one box open.
        QCOMPARE(boxesOpen, (QList<int>{0, 1, 1, 1, 1, 1}));
        QVERIFY(socketOutlivedTheBox);

        if (readerCloses) {
            QVERIFY(!connection->isActive());
            // The socket had to survive the box, but it must be deleted once the handler has
            // returned.
            QTRY_VERIFY(socket.isNull());
            QCOMPARE(disconnected.count(), 1);
            QCOMPARE(taken.size(), 1 + later.size());
            // The part below needs a live connection to send its marker through.
            return;
        }
        // Nothing is taken a second time once the box is closed.
        const QByteArray marker = TagEventRecord::make(CMD_TAG_EVENT, 0, 0x10).bytes();
        reader->sendRaw(marker);
        // The first record, five later ones and the marker make seven; a repeated record would
        // push the count past that or put something else last.
        QTRY_COMPARE(taken.size(), 2 + later.size());
        QCOMPARE(taken.last(), marker);
        QVERIFY(connection->isActive());
    }
};

// Sockets and timers need an event loop but no display, so a QCoreApplication is enough; the
// window is a fake.
QTEST_GUILESS_MAIN(TestConnection)
#include "tst_connection.moc"
