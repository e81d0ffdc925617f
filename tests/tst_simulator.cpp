/*
 * Runs the simulated reader against loopback TCP clients and compares what they receive, byte for
 * byte, with records built by hand. A test that needs a server gets it from startSimulator,
 * connects Client objects and drives the reader through its methods, script lines or bytes a
 * client sends. Everything then depends on the event loop turning, so the tests wait on a visible
 * effect (a count, a number of bytes, the marker) before they compare. The script, demo and log
 * tests drive those classes directly, some without a socket. The tests share constants and helpers
 * but no state, because each one builds its own objects.
 */
#include "protocol/framer.h"
#include "protocol/records.h"
#include "simulator/clientsession.h"
#include "simulator/demotraffic.h"
#include "simulator/log.h"
#include "simulator/script.h"
#include "simulator/scriptfeed.h"
#include "simulator/simulator.h"
#include "tests/support/listeningreader.h"
#include "tests/support/wine.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <thread>

using namespace dravion;
using namespace dravion::sim;

// One group of equal calls to Log::add in a logFolds row: logFolds makes the call `times` times
// before it goes on to the next group.
struct LogAdd
{
    // The number the log prints, as in "client 3: ...".
    int client;
    Log::Kind kind;
    // Tells entries of one kind apart. For an unknown command it is the command, so 0x999 is
    // printed as 0999; the other rows leave it at 0.
    quint64 detail;
    int times;
};
using LogAdds = QList<LogAdd>;
// Lets a test column hold the list, since QTest keeps column values by their meta type. The macro
// has to stand outside any namespace.
Q_DECLARE_METATYPE(LogAdds)

namespace {

// What the reader's clock says unless a test sets its own. The top byte is zero because a record
// carries 56 bits of it, and the other bytes all differ so that a wrong byte order shows: on the
// wire it reads 10 0F 0E 0D 0C 0B 0A.
constexpr quint64 fixedTime = 0x000A'0B0C'0D0E'0F10;
// Eight different bytes, so that a swapped order shows. On the wire the tag reads 0A 1B 2C 3D 4E
// 5F 60 71 in that order, least significant byte first.
constexpr quint64 tagA = 0x71605F4E3D2C1B0A;
constexpr quint64 tagB = 0x0000000000000001;
constexpr quint64 flashTag = 0x1122334455667788;

// A head and nothing more: the four bytes of Struct_init carry the refusal mark, the command is 0
// and the length is 8. Any other record has zero in Struct_init unless a fault sets it.
const QByteArray refusal = QByteArray::fromHex("5041535300000800");
// Struct_init 0, command 0x0302 and length 8, each least significant byte first. The get-buffer
// request below differs only in its command, 0x0301.
const QByteArray clearBuffer = QByteArray::fromHex("0000000002030800");
const QByteArray getBuffer = QByteArray::fromHex("0000000001030800");
// The reader answers a clear-buffer command with the same eight bytes, so tests also use the pair
// as a cheap probe that a client is still served.
const QByteArray clearAnswer = clearBuffer;
// Sent last as raw bytes: once it has arrived, everything sent before it has too.
const QByteArray marker = QByteArray::fromHex("EEEEEEEE");

// The 25 bytes expected for a tag event: action 1 for entering, 0 for leaving. The time in it is
// fixedTime, so it matches only a simulator that runs on the default clock of startSimulator.
QByteArray liveEvent(quint8 action, quint64 tag)
{
    return TagEventRecord::make(CMD_TAG_EVENT, action, tag, fixedTime).bytes();
}

// Turns on the keeping of received bytes, whatever the caller asked, because most tests read
// receivedBytes or receivedRecords to learn that a request has been taken. The result may be null,
// so every caller checks it before use.
std::unique_ptr<Simulator> startSimulator(Options options = {})
{
    options.keepReceived = true;
    // A clock given by the test wins; otherwise time stands still and records can be compared
    // whole.
    if (!options.clock)
        options.clock = [] { return fixedTime; };
    return dravion::support::listeningReader(options);
}

// A client as the tools are: a plain socket, keeping every byte and counting read notifications.
class Client
{
public:
    // Only starts the connection. It is made once the event loop runs, and bytes written before
    // that wait in the socket's buffer. The connection below captures `this`, so a Client has to
    // stay where it was built.
    explicit Client(const Simulator& simulator)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] {
            // Counts signals, not writes of the reader: TCP may join several writes into one
            // notification. Tests therefore mostly ask for a least number.
            ++notifications;
            received += socket.readAll();
        });
        socket.connectToHost(QHostAddress::LocalHost, simulator.serverPort());
    }

    // Returns once at least `count` bytes are there, counted from the last time `received` was
    // cleared. More may have come, so callers compare `received` itself afterwards.
    bool waitForBytes(qsizetype count)
    {
        return waitFor(&QTcpSocket::readyRead, [&] { return received.size() >= count; });
    }
    // True at once if the connection has already ended. A connection that could not be made ends
    // in the same state, so tests that care wait for the simulator to count the client first.
    bool waitClosed()
    {
        return waitFor(&QTcpSocket::stateChanged,
                       [&] { return socket.state() == QAbstractSocket::UnconnectedState; });
    }
    // What arrived before the marker, once the marker is there.
    QByteArray beforeMarker()
    {
        // The marker has to be the very last thing sent: anything after it would keep this from
        // ending. If it never comes, the text returned makes the caller's comparison fail with a
        // readable reason.
        if (!waitFor(&QTcpSocket::readyRead, [&] { return received.endsWith(marker); }))
            return "(no marker)";
        // `received` keeps the marker; only the returned copy is without it.
        return received.chopped(marker.size());
    }

    QTcpSocket socket;
    // Grows for as long as the client lives; a test that wants a fresh start clears it itself.
    QByteArray received;
    int notifications = 0;

private:
    // Checks the condition, then waits for one more signal, and so on. No event is handled between
    // the check and the creation of the spy, so a signal cannot slip through between them.
    template <typename Signal, typename Done> bool waitFor(Signal signal, Done done)
    {
        while (!done()) {
            QSignalSpy spy(&socket, signal);
            // The spy's default limit of five seconds applies to each signal, not to the whole
            // wait, so a slow but steady stream does not run out of time.
            if (!spy.wait())
                return false;
        }
        return true;
    }
};

} // namespace

// QTest runs a slot once for each row of the `_data` slot of the same name, or once if there is
// none. The class has no data members, so a row cannot depend on the one before.
class tst_Simulator : public QObject
{
    Q_OBJECT

private slots:
    void login_data();
    void login();
    void loginTimeout_data();
    void loginTimeout();
    void refusalsSlowDownPerAddress();
    void eventsOnlyToLoggedInClients();
    void liveEvents_data();
    void liveEvents();
    void script_data();
    void script();
    void scriptLines_data();
    void scriptLines();
    void scriptWaitsForClients();
    void scriptSleepServesClients();
    void scriptSleepThenRunsTheRest();
    void scriptQuitWaitsItsTurn();
    void scriptHoldsAFastWriterBack();
    void delivery_data();
    void delivery();
    void recordInit_data();
    void recordInit();
    void closeMidRecord_data();
    void closeMidRecord();
    void resetOrClose_data();
    void resetOrClose();
    void silentSendsNothing();
    void unknownCommandIgnored_data();
    void unknownCommandIgnored();
    void garbageClosesOnlyThatClient_data();
    void garbageClosesOnlyThatClient();
    void flash_data();
    void flash();
    void eventBuffer();
    void bufferAnswerSharedWithInit();
    void prefilledBufferWrites_data();
    void prefilledBufferWrites();
    void closeDropsEveryClient();
    void demoTrafficRepeatsWithItsSeed();
    void demoKeepsItsFirstTag();
    void receivedKeptOnlyWhenAsked_data();
    void receivedKeptOnlyWhenAsked();
    void logFolds_data();
    void logFolds();
};

// A login is text ended by a zero byte, which is why the lengths given here are one more than the
// letters: QByteArray("secret", 7) includes that zero.
void tst_Simulator::login_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<Delivery>("delivery");
    QTest::addColumn<QByteArray>("sent");
    // What the client gets before the connection closes, or before the first event if it stays.
    QTest::addColumn<QByteArray>("reply");
    // Chooses which half of login() checks the row: the end of the connection, or an event that
    // arrives after the reply.
    QTest::addColumn<bool>("staysOpen");

    const QString none;
    const QString secret = QStringLiteral("secret");
    QTest::newRow("no password, nothing sent")
        << none << Delivery::Whole << QByteArray() << QByteArray() << true;
    // A client may log in although no password is set. The four bytes up to and including the zero
    // are dropped without an answer.
    QTest::newRow("no password, a login is skipped")
        << none << Delivery::Whole << QByteArray("any", 4) << QByteArray() << true;
    // The record follows the login in the same write, so the bytes after the zero have to be kept
    // and read as a record, not dropped with the login.
    QTest::newRow("no password, login and record in one write")
        << none << Delivery::Whole << QByteArray("x", 2) + clearBuffer << clearAnswer << true;
    QTest::newRow("password") << secret << Delivery::Whole << QByteArray("secret", 7)
                              << QByteArray() << true;
    QTest::newRow("password, login and record in one write")
        << secret << Delivery::Whole << QByteArray("secret", 7) + clearBuffer << clearAnswer
        << true;
    // The password is compared in a one-byte code page: ü is sent as FC and ß as DF. The same
    // password in UTF-8, with two bytes for each of them, is refused in a row further down.
    QTest::newRow("password in the code page")
        << QStringLiteral("Gr\u00FC\u00DFe") << Delivery::Whole
        << QByteArray::fromHex("4772FCDF6500") << QByteArray() << true;
    QTest::newRow("wrong password")
        << secret << Delivery::Whole << QByteArray("secreT", 7) << refusal << false;
    // Together with the row after it this pins the comparison to the whole text: neither a
    // beginning of the password nor the password with a letter added is enough.
    QTest::newRow("password cut short")
        << secret << Delivery::Whole << QByteArray("secre", 6) << refusal << false;
    QTest::newRow("password too long")
        << secret << Delivery::Whole << QByteArray("secrets", 8) << refusal << false;
    QTest::newRow("password as UTF-8")
        << QStringLiteral("Gr\u00FC\u00DFe") << Delivery::Whole
        << QByteArray::fromHex("4772C3BCC39F6500") << refusal << false;
    // A request that comes where the login is due is not answered. Its leading zero bytes end a
    // login that is not the password, so the refusal comes instead of the buffer.
    QTest::newRow("record before the login")
        << secret << Delivery::Whole << getBuffer << refusal << false;
    // The refusal goes through the same delivery as any record, and the connection may close only
    // after its last byte has left.
    QTest::newRow("wrong password, refusal byte at a time")
        << secret << Delivery::ByteAtATime << QByteArray("nope", 5) << refusal << false;
    // Two thousand bytes without a zero. The reader does not go on collecting them for ever: it
    // refuses if a password is set, and in the next row, without one, it closes and says nothing.
    QTest::newRow("login without end, password")
        << secret << Delivery::Whole << QByteArray(2000, 'a') << refusal << false;
    QTest::newRow("login without end, no password")
        << none << Delivery::Whole << QByteArray(2000, 'a') << QByteArray() << false;
}

// Sends the row's bytes, then checks one of two ends: closed after exactly `reply`, or still open,
// which is shown by an event arriving straight after `reply`.
void tst_Simulator::login()
{
    QFETCH(QString, password);
    QFETCH(Delivery, delivery);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, reply);
    QFETCH(bool, staysOpen);

    Options options;
    options.password = password;
    options.faults.delivery = delivery;
    auto simulator = startSimulator(options);
    QVERIFY(simulator);
    QSignalSpy refused(simulator.get(), &Simulator::clientRefused);
    QStringList notes;
    connect(simulator.get(), &Simulator::note, this,
            [&notes](const QString& line) { notes.append(line); });
    Client client(*simulator);
    // The client must have been accepted before anything is asked about it; from here on it is
    // client 0 of the simulator.
    QTRY_COMPARE(simulator->clientCount(), 1);
    client.socket.write(sent);

    if (!staysOpen) {
        QVERIFY(client.waitClosed());
        QCOMPARE(client.received, reply);
        // A login without end and without a password closes the connection but is no refusal, so
        // the signal is expected only where the refusal bytes are.
        QCOMPARE(refused.size(), reply == refusal ? 1 : 0);
        // The client can see the end before the simulator has dropped its side, hence a wait and
        // not a plain comparison.
        QTRY_COMPARE(simulator->clientCount(), 0);
        // The log says what went wrong, never what the client sent.
        const QString login = QString::fromLatin1(sent.first(std::min<qsizetype>(4, sent.size())));
        // Looks for the first four characters sent, or fewer if less was sent. A closing row has
        // to send something: every line contains the empty text, so the check would fail.
        for (const QString& line : std::as_const(notes))
            QVERIFY2(!line.contains(login), qPrintable(line));
        return;
    }
    // Waits until the reader has taken all the bytes. Entering the tag earlier could put the event
    // out before the login is done, and the client would miss it.
    QTRY_COMPARE(simulator->receivedBytes(0), sent);
    QCOMPARE(simulator->loggedInCount(), 1);
    QVERIFY(simulator->enterTag(tagA));
    // 25 is the size of one event. Comparing reply and event together also shows that nothing came
    // between them.
    QVERIFY(client.waitForBytes(reply.size() + 25));
    QCOMPARE(client.received, reply + liveEvent(1, tagA));
    QCOMPARE(refused.size(), 0);
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
}

void tst_Simulator::loginTimeout_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("nothing") << QByteArray();
    // The right password without its closing zero: the reader cannot know that it is complete, so
    // this counts as no login.
    QTest::newRow("half a login") << QByteArray("pw");
}

// A client that does not log in in time is closed; one that has logged in stays.
void tst_Simulator::loginTimeout()
{
    QFETCH(QByteArray, sent);

    Options options;
    options.password = QStringLiteral("pw");
    options.loginTimeout = std::chrono::milliseconds(200);
    // Gives the logged-in client one record to ask for at the end, as proof that it is still
    // served.
    options.prefillBuffer = 1;
    auto simulator = startSimulator(options);
    QVERIFY(simulator);
    QStringList notes;
    connect(simulator.get(), &Simulator::note, this,
            [&notes](const QString& line) { notes.append(line); });
    Client quick(*simulator);
    quick.socket.write("pw", 3);
    // `quick` has to be logged in before `idle` connects: that makes it client 0 and `idle` client
    // 1, the number in the expected note.
    QTRY_COMPARE(simulator->loggedInCount(), 1);
    Client idle(*simulator);
    QTRY_COMPARE(simulator->clientCount(), 2);
    idle.socket.write(sent);
    QVERIFY(idle.waitClosed());
    // Running out of time closes the connection without the refusal bytes.
    QCOMPARE(idle.received, QByteArray());
    QVERIFY2(notes.contains(QStringLiteral("client 1: no login within 0.2 s, closed")),
             qPrintable(notes.join(u'\n')));
    // By now the 200 ms have passed for `idle`, so an answer here shows that the limit does not
    // hold for a client that has logged in.
    quick.socket.write(getBuffer);
    QVERIFY(quick.waitForBytes(TagEventRecord::size));
    QCOMPARE(quick.socket.state(), QAbstractSocket::ConnectedState);
}

// Each refusal in a row to one address waits twice as long as the one before; the others'
// service goes on meanwhile, a good login from that address included, and starts it afresh.
void tst_Simulator::refusalsSlowDownPerAddress()
{
    Options options;
    options.password = QStringLiteral("pw");
    // The unit of the waiting. Refusals in a row are due after 0, 100, 200, 400 and 800 ms.
    options.refusalDelay = std::chrono::milliseconds(100);
    options.prefillBuffer = 1;
    auto simulator = startSimulator(options);
    QVERIFY(simulator);

    // Milliseconds from the write to the whole refusal, or -1 if it did not come or something else
    // did. The time to connect is included, which does no harm because results are only compared
    // with a least value.
    const auto refusedAfter = [&](Client& client) {
        QElapsedTimer waited;
        waited.start();
        client.socket.write("wrong", 6);
        return client.waitForBytes(refusal.size()) && client.received == refusal ? waited.elapsed()
                                                                                 : qint64(-1);
    };
    // Each round uses a new connection and closes it at the end, so the count can only belong to
    // the address.
    for (const qint64 least : {0, 100, 200, 400}) {
        Client client(*simulator);
        const qint64 ms = refusedAfter(client);
        // Only a lower bound: a busy machine may take longer without failing the test. The -1 of a
        // missing refusal fails in every round, the first with its 0 included.
        QVERIFY2(ms >= least,
                 qPrintable(
                     QStringLiteral("refused after %1 ms, not %2 ms or more").arg(ms).arg(least)));
    }
    // The fifth waits 800 ms; a good login meanwhile is served at once.
    Client waiting(*simulator);
    waiting.socket.write("wrong", 6);
    Client good(*simulator);
    good.socket.write(QByteArray("pw", 3) + getBuffer);
    QVERIFY(good.waitForBytes(TagEventRecord::size));
    // The answer to `good` is there while the refusal is still held back. This relies on `good`
    // being served within the 800 ms.
    QCOMPARE(waiting.received, QByteArray());
    QVERIFY(waiting.waitForBytes(refusal.size()));
    QCOMPARE(waiting.received, refusal);
    // A good login from the address starts the count afresh.
    Client first(*simulator);
    first.socket.write("pw", 3);
    // Two, because `good` is still connected and logged in.
    QTRY_COMPARE(simulator->loggedInCount(), 2);
    Client again(*simulator);
    QVERIFY(refusedAfter(again) >= 0);
    Client next(*simulator);
    // The second refusal after a good login has to wait at least the first step of 100 ms again.
    QVERIFY(refusedAfter(next) >= 100);
}

void tst_Simulator::eventsOnlyToLoggedInClients()
{
    Options options;
    options.password = QStringLiteral("pw");
    auto simulator = startSimulator(options);
    QVERIFY(simulator);
    Client early(*simulator);
    Client late(*simulator);
    // Both have to be connected before the first event, or `late` could miss it merely by not
    // being there.
    QTRY_COMPARE(simulator->clientCount(), 2);
    early.socket.write("pw", 3);
    QTRY_COMPARE(simulator->loggedInCount(), 1);

    simulator->enterTag(tagA);
    QVERIFY(early.waitForBytes(25));

    late.socket.write("pw", 3);
    QTRY_COMPARE(simulator->loggedInCount(), 2);
    simulator->leaveTag(tagA);
    // `late` logs in after tagA has entered, and gets only the leaving: events from before its
    // login are neither sent to it nor kept for it.
    QVERIFY(late.waitForBytes(25));
    QVERIFY(early.waitForBytes(50));
    QCOMPARE(early.received, liveEvent(1, tagA) + liveEvent(0, tagA));
    QCOMPARE(late.received, liveEvent(0, tagA));
}

// Expected bytes are spelled out here and not built with TagEventRecord, so that a mistake in the
// record's layout cannot hide on both sides of the comparison.
void tst_Simulator::liveEvents_data()
{
    QTest::addColumn<quint64>("clock");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QByteArray>("expected");

    const QString enterA = QStringLiteral("enter 71605F4E3D2C1B0A");
    const QString leaveA = QStringLiteral("leave 71605F4E3D2C1B0A");
    // Struct_init, Struct_Cmd, Struct_Length; Struct_Action, TAG_ID; Timestamp, Filterset.
    const QByteArray entered = QByteArray::fromHex("00000000 0003 1900 01 0A1B2C3D4E5F6071"
                                                   "100F0E0D0C0B0A 00");
    const QByteArray left = QByteArray::fromHex("00000000 0003 1900 00 0A1B2C3D4E5F6071"
                                                "100F0E0D0C0B0A 00");
    QTest::newRow("enter") << fixedTime << QStringList{enterA} << entered;
    QTest::newRow("enter, leave") << fixedTime << QStringList{enterA, leaveA} << entered + left;
    QTest::newRow("enter twice sends once") << fixedTime << QStringList{enterA, enterA} << entered;
    // A tag that is not in the field cannot leave it, so no event goes out. The same holds for a
    // second enter in the row above.
    QTest::newRow("leave a tag not in the field")
        << fixedTime << QStringList{leaveA} << QByteArray();
    // The top byte of the clock is FF here and must be dropped: the bytes are those of the plain
    // enter, with Filterset still 00 behind the seven bytes of time.
    QTest::newRow("timestamp keeps 56 bits")
        << (fixedTime | 0xFF00'0000'0000'0000) << QStringList{enterA} << entered;
    // `event` sends what it is told without touching the field. The command 0301 goes out as 01
    // 03, and the time, not being given, is the clock's.
    QTest::newRow("event with any command and action")
        << fixedTime << QStringList{QStringLiteral("event 0301 7F 71605F4E3D2C1B0A")}
        << QByteArray::fromHex("00000000 0103 1900 7F 0A1B2C3D4E5F6071 100F0E0D0C0B0A 00");
    // A given time replaces the clock's. It is read as one number, so a1a2a3a4a5a6a7 goes out as
    // A7 A6 A5 A4 A3 A2 A1.
    QTest::newRow("event with its timestamp")
        << fixedTime << QStringList{QStringLiteral("event 0300 1 71605F4E3D2C1B0A a1a2a3a4a5a6a7")}
        << QByteArray::fromHex("00000000 0003 1900 01 0A1B2C3D4E5F6071 A7A6A5A4A3A2A1 00");
    // Short numbers are filled up with zeros: the time 5 becomes 05 and six zero bytes, then
    // Filterset follows as one byte.
    QTest::newRow("event with its timestamp and filterset")
        << fixedTime << QStringList{QStringLiteral("event 0301 1 71605F4E3D2C1B0A 5 2")}
        << QByteArray::fromHex("00000000 0103 1900 01 0A1B2C3D4E5F6071 05000000000000 02");
    // `raw` takes hex digits in any grouping and case and puts no head in front of them.
    QTest::newRow("raw bytes as they are")
        << fixedTime << QStringList{QStringLiteral("raw 01 02 0304 fF")}
        << QByteArray::fromHex("01020304FF");
}

void tst_Simulator::liveEvents()
{
    QFETCH(quint64, clock);
    QFETCH(QStringList, commands);
    QFETCH(QByteArray, expected);

    Options options;
    options.clock = [clock] { return clock; };
    auto simulator = startSimulator(options);
    QVERIFY(simulator);
    Client client(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 1);
    // The replies are not looked at, since some rows contain a line that is meant to be answered
    // with an error. script() checks the replies.
    for (const QString& command : std::as_const(commands))
        runScriptLine(*simulator, command);
    // Goes to the client behind all that the commands sent, so a row that expects nothing need not
    // wait out a time limit.
    simulator->sendRaw(marker);
    QCOMPARE(client.beforeMarker(), expected);
}

// Shows which lines are accepted, with pairs of rows on either side of a limit, and that a refused
// line leaves the field as it was.
void tst_Simulator::script_data()
{
    // Lines that set the scene; script() requires each of them to be answered "ok".
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("reply"); // "error:" stands for any error
    // The tags in the field after the line has run, also after an error.
    QTest::addColumn<QList<quint64>>("field");

    const QString enter1 = QStringLiteral("enter 0000000000000001");
    const QList<quint64> none;
    const QList<quint64> one{1};
    QTest::newRow("enter") << QStringList() << enter1 << "ok" << one;
    QTest::newRow("enter, lower case") << QStringList() << "enter 00000000000000ab"
                                       << "ok" << QList<quint64>{0xAB};
    QTest::newRow("enter, spaces around") << QStringList() << "  enter \t 0000000000000001  "
                                          << "ok" << one;
    QTest::newRow("enter twice") << QStringList{enter1} << enter1 << "error:" << one;
    QTest::newRow("leave") << QStringList{enter1} << "leave 0000000000000001"
                           << "ok" << none;
    QTest::newRow("leave a tag not in the field") << QStringList() << "leave 0000000000000001"
                                                  << "error:" << none;
    // A tag has to be written with all sixteen digits; a shorter one is not filled up.
    QTest::newRow("tag too short") << QStringList() << "enter 01"
                                   << "error:" << none;
    QTest::newRow("tag not hex") << QStringList() << "enter 000000000000000G"
                                 << "error:" << none;
    // Sixteen characters long, so only the sign is wrong. Number parsers often accept one.
    QTest::newRow("tag with a sign") << QStringList() << "enter +000000000000001"
                                     << "error:" << none;
    QTest::newRow("enter without tag") << QStringList() << "enter"
                                       << "error:" << none;
    QTest::newRow("event") << QStringList() << "event 300 1 0000000000000001"
                           << "ok" << none;
    // A command has 16 bits and an action 8: 10300 and, in the next row, 100 are hex and each the
    // smallest kind of overflow, one digit too many.
    QTest::newRow("event, command too wide") << QStringList() << "event 10300 1 0000000000000001"
                                             << "error:" << none;
    QTest::newRow("event, action too wide") << QStringList() << "event 300 100 0000000000000001"
                                            << "error:" << none;
    QTest::newRow("event, missing tag") << QStringList() << "event 300 1"
                                        << "error:" << none;
    // Fourteen hex digits are 56 bits, the largest time a record can carry. The next row's
    // 100000000000000 is exactly one more.
    QTest::newRow("event, timestamp of 14 digits")
        << QStringList() << "event 300 1 0000000000000001 FFFFFFFFFFFFFF"
        << "ok" << none;
    QTest::newRow("event, timestamp too wide")
        << QStringList() << "event 300 1 0000000000000001 100000000000000"
        << "error:" << none;
    QTest::newRow("event, timestamp not hex") << QStringList() << "event 300 1 0000000000000001 12x"
                                              << "error:" << none;
    QTest::newRow("event, filterset too wide")
        << QStringList() << "event 300 1 0000000000000001 0 100"
        << "error:" << none;
    QTest::newRow("event, a word after the filterset")
        << QStringList() << "event 300 1 0000000000000001 0 1 2"
        << "error:" << none;
    // One hour in milliseconds is the longest sleep allowed. The row does not take that long:
    // runScriptLine answers at once, and the waiting is done by ScriptRunner.
    QTest::newRow("sleep") << QStringList() << "sleep 3600000"
                           << "ok" << none;
    QTest::newRow("sleep too long") << QStringList() << "sleep 3600001"
                                    << "error:" << none;
    QTest::newRow("sleep, not decimal") << QStringList() << "sleep 1A"
                                        << "error:" << none;
    QTest::newRow("sleep, a sign") << QStringList() << "sleep -1"
                                   << "error:" << none;
    // U+0663 is a digit to Unicode, so a check with QChar::isDigit alone would let it through.
    QTest::newRow("sleep, digits not ASCII")
        << QStringList() << QString::fromUtf8("sleep \u0663") << "error:" << none;
    // Twenty nines are more than 64 bits hold, so the conversion has to report the overflow and
    // not wrap to a small time.
    QTest::newRow("sleep, digits past 64 bits") << QStringList() << "sleep 99999999999999999999"
                                                << "error:" << none;
    QTest::newRow("sleep without a time") << QStringList() << "sleep"
                                          << "error:" << none;
    // "ok" although no client is connected: as with sleep, a single line run this way does not
    // wait.
    QTest::newRow("wait-clients") << QStringList() << "wait-clients 2"
                                  << "ok" << none;
    QTest::newRow("wait-clients, not a number") << QStringList() << "wait-clients two"
                                                << "error:" << none;
    QTest::newRow("wait-clients, too many") << QStringList() << "wait-clients 100001"
                                            << "error:" << none;
    QTest::newRow("raw") << QStringList() << "raw 00 ff"
                         << "ok" << none;
    QTest::newRow("raw, odd digits") << QStringList() << "raw 123"
                                     << "error:" << none;
    QTest::newRow("raw, not hex") << QStringList() << "raw zz"
                                  << "error:" << none;
    QTest::newRow("raw, nothing") << QStringList() << "raw"
                                  << "error:" << none;
    QTest::newRow("flash") << QStringList() << "flash 0000000000000001 48 49"
                           << "ok" << none;
    // 226 digits are 113 bytes, one more than the flash of a tag holds.
    QTest::newRow("flash past its size")
        << QStringList() << "flash 0000000000000001 " + QString(226, u'0') << "error:" << none;
    // Closing with no client connected is no error, and the same goes for reset.
    QTest::newRow("close") << QStringList() << "close"
                           << "ok" << none;
    QTest::newRow("reset") << QStringList() << "reset"
                           << "ok" << none;
    QTest::newRow("reset, with a word after it") << QStringList() << "reset now"
                                                 << "error:" << none;
    QTest::newRow("unknown command") << QStringList() << "jump"
                                     << "error:" << none;
    // An empty reply stands for a line that does nothing. Blank lines and comments are not
    // answered "ok", so someone counting replies must leave them out.
    QTest::newRow("blank line") << QStringList() << "   "
                                << "" << none;
    QTest::newRow("comment") << QStringList() << "# enter 0000000000000001"
                             << "" << none;
}

void tst_Simulator::script()
{
    QFETCH(QStringList, before);
    QFETCH(QString, line);
    QFETCH(QString, reply);
    QFETCH(QList<quint64>, field);

    auto simulator = startSimulator();
    QVERIFY(simulator);
    for (const QString& command : std::as_const(before))
        QCOMPARE(runScriptLine(*simulator, command).text, QStringLiteral("ok"));
    const ScriptReply result = runScriptLine(*simulator, line);
    // The wording of an error is free, but its beginning is fixed: a reader of the replies can
    // tell errors by it.
    if (reply == u"error:")
        QVERIFY2(result.text.startsWith(u"error: "), qPrintable(result.text));
    else
        QCOMPARE(result.text, reply);
    // No row contains quit, so no line, right or wrong, may ask for the end.
    QVERIFY(!result.quit);
    QCOMPARE(simulator->world().tagsInField(), field);
}

// Each piece stands for one read of the input, so the rows decide where a line is cut. The last
// line of a row may lack its line feed; it then comes from rest().
void tst_Simulator::scriptLines_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    // Each line as it comes back; "!" for a line too long. After the end of the input.
    QTest::addColumn<QByteArrayList>("lines");

    constexpr qsizetype limit = ScriptLines::lineLimit;
    const QByteArray longest(limit, 'x');
    // The empty line between two line feeds is handed on as an empty line, not swallowed.
    QTest::newRow("lines cut anywhere") << QByteArrayList{"ent", "er 1\nlea", "ve 1\n\nquit"}
                                        << QByteArrayList{"enter 1", "leave 1", "", "quit"};
    // The limit counts the text without its line feed: a line of exactly that length is still
    // good, even if the line feed comes in the next piece.
    QTest::newRow("the longest line")
        << QByteArrayList{longest, "\nquit\n"} << QByteArrayList{longest, "quit"};
    QTest::newRow("one byte too long, in one piece")
        << QByteArrayList{longest + "x\nquit\n"} << QByteArrayList{"!", "quit"};
    // Goes over the limit with the second piece and on in the third. There must be one "!" for all
    // of it, and reading has to take up again right after the line feed.
    QTest::newRow("one byte too long, its line feed later")
        << QByteArrayList{longest, "x", "yz", "\nquit\n"} << QByteArrayList{"!", "quit"};
    // 200 pieces of 64 KiB make 12.5 MiB on a single line. The bytes are zeros, which must not be
    // taken for the end of a text.
    QByteArrayList endless(200, QByteArray(64 * 1024, '\0'));
    endless.append("\nquit");
    QTest::newRow("12.5 MiB without a line feed, then a line")
        << endless << QByteArrayList{"!", "quit"};
    // No line feed ever ends this line, so it is only at the end of the input that it can be
    // reported, once.
    QTest::newRow("too long at the end of the input")
        << QByteArrayList{"enter 1\n", longest, "x"} << QByteArrayList{"enter 1", "!"};
}

// The script's lines, bounded: a line too long is told once and skipped up to its end, and
// never more than a line's bound is held.
void tst_Simulator::scriptLines()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArrayList, lines);

    ScriptLines input;
    QByteArrayList got;
    const auto take = [&got](const ScriptLines::Line& line) {
        got.append(line.tooLong ? QByteArray("!") : line.text);
    };
    for (const QByteArray& piece : std::as_const(pieces)) {
        input.append(piece);
        // Takes every complete line before the next piece is added. The bound below is checked on
        // what is left after that, which is at most an unfinished line.
        while (const std::optional<ScriptLines::Line> line = input.next())
            take(*line);
        QVERIFY2(input.heldBytes() <= ScriptLines::lineLimit,
                 qPrintable(QString::number(input.heldBytes())));
    }
    // Only now is the input over: rest() may hand out a last line without a line feed, which
    // next() has to hold back because more could follow.
    while (const std::optional<ScriptLines::Line> line = input.rest())
        take(*line);
    QCOMPARE(got, lines);
}

namespace {

// A script run as its input comes, and what it answered.
struct Script
{
    // The connection captures `this` so that replies are kept in order; a Script has to stay where
    // it was built.
    explicit Script(Simulator& simulator) : runner(simulator)
    {
        QObject::connect(&runner, &ScriptRunner::replied, &runner,
                         [this](const QString& text) { replies << text; });
    }

    // Declared before the spies, which are set up on it while the members are built in this order.
    ScriptRunner runner;
    QStringList replies;
    QSignalSpy inputWanted{&runner, &ScriptRunner::inputWanted};
    QSignalSpy quitRequested{&runner, &ScriptRunner::quitRequested};
};

} // namespace

// The lines after wait-clients run once that many clients are logged in, so that a client that
// connects after the script was written still gets its events.
void tst_Simulator::scriptWaitsForClients()
{
    auto simulator = startSimulator();
    QVERIFY(simulator);
    Script script(*simulator);
    // append() runs what it can before it returns: the flash line is done and the wait begins,
    // without the event loop having turned.
    script.runner.append("flash 0000000000000001 48\nwait-clients 2\n"
                         "event 0300 01 71605F4E3D2C1B0A 0A 02\nenter 0000000000000001\n");
    // A single "ok", from flash. wait-clients is answered only when its wait is over.
    QCOMPARE(script.replies, QStringList{"ok"});
    QVERIFY(script.runner.isWaiting());
    // While lines are held the runner asks for no more input. This is what lets a feed stop
    // reading.
    QVERIFY(!script.runner.wantsInput());

    Client first(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 1);
    // Delivers a wake-up that the login may have queued for the runner. Without it the checks
    // below could pass just because the runner had not yet looked at the new count.
    QCoreApplication::sendPostedEvents(&script.runner);
    QCOMPARE(script.replies, QStringList{"ok"});
    QVERIFY(simulator->world().tagsInField().isEmpty());

    Client second(*simulator);
    // Four replies in all: flash, wait-clients, event and enter. The last two prove that the held
    // lines ran by themselves, without another append().
    QTRY_COMPARE(script.replies, (QStringList{"ok", "ok", "ok", "ok"}));
    QCOMPARE(script.inputWanted.size(), 1);
    QVERIFY(script.runner.wantsInput());
    simulator->sendRaw(marker);
    // The event keeps the time 0A and the filterset 02 given in the script; the enter after it has
    // the clock's time.
    const QByteArray expected =
        QByteArray::fromHex("00000000 0003 1900 01 0A1B2C3D4E5F6071 0A000000000000 02") +
        liveEvent(1, 1);
    // The first client gets the same bytes as the second, so nothing was sent while only it was
    // there.
    QCOMPARE(first.beforeMarker(), expected);
    QCOMPARE(second.beforeMarker(), expected);
}

// While the script sleeps the clients are served, and the lines after the sleep wait.
void tst_Simulator::scriptSleepServesClients()
{
    auto simulator = startSimulator();
    QVERIFY(simulator);
    Script script(*simulator);
    // An hour, far longer than the test waits, so the enter line cannot run during it.
    script.runner.append("sleep 3600000\nenter 0000000000000001\n");
    Client client(*simulator);
    client.socket.write(clearBuffer);
    // The simulator answers while the script sleeps, so the sleep must not block the thread.
    QVERIFY(client.waitForBytes(clearAnswer.size()));
    QCOMPARE(client.received, clearAnswer);
    QVERIFY(script.runner.isWaiting());
    QVERIFY(!script.runner.wantsInput());
    // The sleep itself has no reply yet either; its "ok" comes at its end.
    QCOMPARE(script.replies, QStringList());
    QVERIFY(simulator->world().tagsInField().isEmpty());
}

// The end of the input during a sleep: its last line, without a line feed, runs after it.
void tst_Simulator::scriptSleepThenRunsTheRest()
{
    auto simulator = startSimulator();
    QVERIFY(simulator);
    Script script(*simulator);
    QElapsedTimer slept;
    // Started before the script is handed over, so the time measured cannot be shorter than the
    // sleep.
    slept.start();
    script.runner.append("sleep 100\nleave 0000000000000001\nenter 0000000000000001");
    // Tells the runner that no more will come. The last line is complete from now on, but it must
    // still wait behind the sleep.
    script.runner.finish();
    QCOMPARE(script.replies, QStringList());
    QTRY_COMPARE(simulator->world().tagsInField(), QList<quint64>{1});
    QVERIFY2(slept.elapsed() >= 100, qPrintable(QString::number(slept.elapsed())));
    // The replies in order: sleep, the refused leave, and enter. An error does not stop the
    // script.
    QCOMPARE(script.replies,
             (QStringList{"ok", "error: tag 0000000000000001 is not in the field", "ok"}));
    QCOMPARE(script.inputWanted.size(), 1);
}

// quit held by a wait comes when the wait is over, and no line after it runs.
void tst_Simulator::scriptQuitWaitsItsTurn()
{
    auto simulator = startSimulator();
    QVERIFY(simulator);
    Script script(*simulator);
    script.runner.append("wait-clients 1\nquit\nenter 0000000000000001\n");
    // quit stands behind the wait, so it must not be seen early.
    QCOMPARE(script.quitRequested.size(), 0);
    Client client(*simulator);
    QTRY_COMPARE(script.quitRequested.size(), 1);
    // wait-clients and quit are each answered; the enter line after quit is not.
    QCOMPARE(script.replies, (QStringList{"ok", "ok"}));
    QVERIFY(script.runner.hasQuit());
    QVERIFY(!script.runner.wantsInput());
    // With quit the runner is done with its input, so unlike after other waits it does not ask for
    // more.
    QCOMPARE(script.inputWanted.size(), 0);
    // Lines that arrive after quit are dropped, and the end of the input does not bring them back.
    script.runner.append("enter 0000000000000002\n");
    script.runner.finish();
    QVERIFY(simulator->world().tagsInField().isEmpty());
    QCOMPARE(script.replies.size(), 2);
}

namespace {

// A pipe, its read end for a script feed, its write end written by a thread of the test.
struct ScriptPipe
{
    ScriptPipe()
    {
#ifdef Q_OS_WIN
        valid = CreatePipe(&readEnd, &writeEnd, nullptr, 0);
#else
        int ends[2];
        valid = ::pipe(ends) == 0;
        readEnd = ends[0];
        writeEnd = ends[1];
#endif
    }
    // The write end is closed only if the writer has not done so already; closing a handle twice
    // could hit one that has been given out again in the meantime.
    ~ScriptPipe()
    {
        closeWriteEnd();
#ifdef Q_OS_WIN
        CloseHandle(readEnd);
#else
        ::close(readEnd);
#endif
    }
    // The read end in the form ScriptFeed takes. It stays the pipe's own and is closed by the
    // destructor.
    qintptr input() const
    {
#ifdef Q_OS_WIN
        return reinterpret_cast<qintptr>(readEnd);
#else
        return readEnd;
#endif
    }
    // Something taken from the pipe; false at its end.
    bool read()
    {
        char bytes[65536];
#ifdef Q_OS_WIN
        DWORD count = 0;
        // At the end of the pipe ReadFile fails, so a failure and the end look the same here: both
        // mean that there is nothing more to take.
        return ReadFile(readEnd, bytes, sizeof bytes, &count, nullptr) && count > 0;
#else
        return ::read(readEnd, bytes, sizeof bytes) > 0;
#endif
    }
    // Blocks while the pipe is full.
    bool write(QByteArrayView bytes)
    {
#ifdef Q_OS_WIN
        DWORD count = 0;
        return WriteFile(writeEnd, bytes.data(), DWORD(bytes.size()), &count, nullptr) &&
               count == DWORD(bytes.size());
#else
        // A short count is treated as a failure; a blocking pipe otherwise takes the whole piece
        // before it returns.
        return ::write(writeEnd, bytes.data(), size_t(bytes.size())) == bytes.size();
#endif
    }
    // std::exchange leaves the empty value behind, so a second call does nothing. The writer
    // thread calls it to end the input and the destructor calls it again.
    void closeWriteEnd()
    {
#ifdef Q_OS_WIN
        if (writeEnd)
            CloseHandle(std::exchange(writeEnd, nullptr));
#else
        if (writeEnd >= 0)
            ::close(std::exchange(writeEnd, -1));
#endif
    }

    bool valid = false;
#ifdef Q_OS_WIN
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
#else
    int readEnd = -1;
    int writeEnd = -1;
#endif
};

} // namespace

// A script written faster than it runs: while a wait holds its lines the simulator takes no more
// than a piece of it, the rest waits in the pipe and its writer is held back (the simulator's
// memory stays bounded); once the wait is over every line runs.
void tst_Simulator::scriptHoldsAFastWriterBack()
{
    auto simulator = startSimulator();
    QVERIFY(simulator);
    Script script(*simulator);
    ScriptPipe pipe;
    QVERIFY(pipe.valid);
    // Each pair is 46 bytes, so the script comes to 15 + 46 × 20,000 = 920,015 bytes. It has to be
    // larger than one chunk of the feed and the pipe's buffer together, or the writer would never
    // be held back.
    constexpr int pairs = 20'000;
    QByteArray input = "wait-clients 1\n";
    for (int i = 0; i < pairs; ++i)
        input += "enter 0000000000000001\nleave 0000000000000001\n";
    // Added to by the writer thread and read by the test's thread, hence atomic.
    std::atomic<qint64> written{0};
    std::thread writer([&] {
        for (qsizetype at = 0; at < input.size(); at += 4096) {
            // The last piece is shorter: 224 full pieces leave 2,511 bytes.
            const QByteArrayView piece = QByteArrayView(input).sliced(at).first(
                std::min<qsizetype>(4096, input.size() - at));
            if (!pipe.write(piece))
                break;
            written += piece.size();
        }
        // Gives the feed its end of input; without it the draining loop below would not end
        // either.
        pipe.closeWriteEnd();
    });
    // Whatever failed, the writer ends: the test takes what is left.
    const auto finish = qScopeGuard([&] {
        // A write blocked on a full pipe returns only when someone reads, so the pipe is emptied
        // before the join. The guard is declared after the thread, so it also runs when a check
        // returns early, before the thread is destroyed: a std::thread that is still joinable then
        // would end the program.
        while (pipe.read())
            ;
        writer.join();
    });
    // Filled only after the held state has been checked, because the client's connection is what
    // ends the wait. emplace builds it in place, as a Client cannot be copied.
    std::optional<Client> client;
    {
        // Lives in an inner block so that it is gone before the guard reads from the same pipe.
        ScriptFeed feed(pipe.input(), script.runner);
        // Ends in either case, held back as expected or wrongly taken whole; the next line tells
        // the two apart.
        QTRY_VERIFY_WITH_TIMEOUT(feed.isHolding() || written == input.size(), 30'000);
        QVERIFY2(written < input.size(), "the whole script was taken while a wait held it");
        // At most one piece has been taken from the pipe; everything else sits in the pipe or with
        // the writer.
        QVERIFY2(feed.bytesRead() <= ScriptFeed::chunk,
                 qPrintable(QString::number(feed.bytesRead())));
        QCOMPARE(script.replies, QStringList());

        client.emplace(*simulator);
        QTRY_COMPARE_WITH_TIMEOUT(script.replies.size(), 1 + 2 * pairs, 60'000);
        QCOMPARE(feed.bytesRead(), input.size());
        // 40,001 replies: one for the wait and two for each pair. Since enter and leave of one tag
        // alternate, a line lost, doubled or out of order would show up as an error instead of
        // "ok".
        QCOMPARE(script.replies.count(QStringLiteral("ok")), 1 + 2 * pairs);
    }
}

void tst_Simulator::delivery_data()
{
    QTest::addColumn<Delivery>("delivery");
    QTest::addColumn<int>("gap"); // ms
    QTest::addColumn<QList<qsizetype>>("writes");
    // A lower bound on the client's read notifications. TCP may join writes on the way, so it
    // stays below the number of writes unless the gap is long enough to keep them apart.
    QTest::addColumn<int>("fewestReads");

    const QList<qsizetype> perRecord{25, 25, 25};
    // `Whole` makes one write per record, but all at once, so the client may well see a single
    // read.
    QTest::newRow("whole") << Delivery::Whole << 0 << perRecord << 1;
    QTest::newRow("paced") << Delivery::Paced << 0 << perRecord << 2;
    // Three records of 25 bytes give 75 writes of one byte.
    QTest::newRow("byte at a time") << Delivery::ByteAtATime << 0 << QList<qsizetype>(75, 1) << 10;
    QTest::newRow("merged") << Delivery::Merged << 0 << QList<qsizetype>{75} << 1;
    QTest::newRow("paced, 20 ms apart") << Delivery::Paced << 20 << perRecord << 3;
    QTest::newRow("byte at a time, 1 ms apart")
        << Delivery::ByteAtATime << 1 << QList<qsizetype>(75, 1) << 10;
    QTest::newRow("merged, a gap changes nothing")
        << Delivery::Merged << 20 << QList<qsizetype>{75} << 1;
}

void tst_Simulator::delivery()
{
    QFETCH(Delivery, delivery);
    QFETCH(int, gap);
    QFETCH(QList<qsizetype>, writes);
    QFETCH(int, fewestReads);

    Options options;
    options.faults.delivery = delivery;
    options.faults.gap = std::chrono::milliseconds(gap);
    auto simulator = startSimulator(options);
    QVERIFY(simulator);
    QList<qsizetype> written;
    // Sees the bytes as the reader hands them to the socket, before TCP can join or split them.
    connect(simulator.get(), &Simulator::wrote, this,
            [&written](int, const QByteArray& bytes) { written.append(bytes.size()); });
    Client client(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 1);

    // Started before the first event: the first write needs no wait, so n writes take at least n -
    // 1 gaps. Three paced writes 20 ms apart take 40 ms or more.
    QElapsedTimer sending;
    sending.start();
    simulator->enterTag(tagA);
    simulator->enterTag(tagB);
    simulator->leaveTag(tagA);
    // What is still queued goes out before the connection closes.
    simulator->closeClients();
    QVERIFY(client.waitClosed());
    QCOMPARE(client.received, liveEvent(1, tagA) + liveEvent(1, tagB) + liveEvent(0, tagA));
    QCOMPARE(written, writes);
    // Each paced write waited at least the gap after the one before.
    if (delivery == Delivery::Paced || delivery == Delivery::ByteAtATime)
        QVERIFY2(sending.elapsed() >= (writes.size() - 1) * gap,
                 qPrintable(QStringLiteral("%1 ms").arg(sending.elapsed())));
    // A paced write waits until the one before has gone out, so the client reads them apart.
    QVERIFY2(client.notifications >= fewestReads,
             qPrintable(QStringLiteral("%1 read notifications").arg(client.notifications)));
    // A single write of 75 bytes is expected to arrive as one.
    if (delivery == Delivery::Merged)
        QCOMPARE(client.notifications, 1);
}

// A Struct_init other than zero tells a client that something is wrong. The rows put one on each
// kind of answer and check how Framer reads it: the refusal mark as a refused password, any other
// value as a reader error.
void tst_Simulator::recordInit_data()
{
    QTest::addColumn<quint32>("init");
    QTest::addColumn<QByteArray>("request"); // empty: a tag enters
    QTest::addColumn<Framer::Kind>("seenAs");

    const QByteArray readFlash = ReadFlashRequest::make(tagA, 4).bytes();
    QTest::newRow("event, reader error") << quint32(1) << QByteArray() << Framer::Kind::ReaderError;
    QTest::newRow("event, refusal") << PASS_MARK << QByteArray() << Framer::Kind::PasswordRefused;
    QTest::newRow("readflash answer")
        << quint32(0x12345678) << readFlash << Framer::Kind::ReaderError;
    QTest::newRow("clear-buffer answer")
        << PASS_MARK << clearBuffer << Framer::Kind::PasswordRefused;
    QTest::newRow("get-buffer answer") << quint32(7) << getBuffer << Framer::Kind::ReaderError;
}

void tst_Simulator::recordInit()
{
    QFETCH(quint32, init);
    QFETCH(QByteArray, request);
    QFETCH(Framer::Kind, seenAs);

    auto simulator = startSimulator();
    QVERIFY(simulator);
    // The tag enters before the client is there, so the leave below sends the one and only event
    // that the client gets.
    simulator->enterTag(tagA);
    Client client(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 1);
    Faults faults;
    faults.recordInit = init;
    // Set after the login, so the fault touches nothing but the record under test.
    simulator->setFaults(faults);
    if (request.isEmpty()) {
        simulator->leaveTag(tagA);
    } else {
        client.socket.write(request);
        QTRY_COMPARE(simulator->receivedRecords(0).size(), 1);
    }
    // A head is enough: Struct_init alone decides what kind of frame it is.
    QVERIFY(client.waitForBytes(HEAD_SIZE));
    QCOMPARE(structInitOf(client.received), init);

    Framer framer;
    const QList<Framer::Frame> frames = framer.feed(client.received);
    // One frame even if more of the record has arrived: the framer must not go on to read the rest
    // as a record of its own.
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.front().kind, seenAs);
}

void tst_Simulator::closeMidRecord_data()
{
    // How many bytes of the next record go out before the connection closes.
    QTest::addColumn<qsizetype>("keep");
    QTest::addColumn<Delivery>("delivery");
    QTest::addColumn<int>("expectedBytes");

    QTest::newRow("first 5 bytes") << qsizetype(5) << Delivery::Whole << 5;
    // Half of 25 bytes is rounded down to 12.
    QTest::newRow("half") << HalfRecord << Delivery::Whole << 12;
    QTest::newRow("nothing") << qsizetype(0) << Delivery::Whole << 0;
    // More than there is means the whole record, and the connection closes after it all the same.
    QTest::newRow("more than the record") << qsizetype(100) << Delivery::Whole << 25;
    QTest::newRow("first 5 bytes, one at a time") << qsizetype(5) << Delivery::ByteAtATime << 5;
    QTest::newRow("half, merged") << HalfRecord << Delivery::Merged << 12;
}

void tst_Simulator::closeMidRecord()
{
    QFETCH(qsizetype, keep);
    QFETCH(Delivery, delivery);
    QFETCH(int, expectedBytes);

    auto simulator = startSimulator();
    QVERIFY(simulator);
    Client client(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 1);
    Faults faults;
    faults.closeMidRecord = keep;
    faults.delivery = delivery;
    simulator->setFaults(faults);

    simulator->enterTag(tagA);
    // Must leave no trace: the connection is already to be closed within the first record, in
    // `Merged` delivery too, where both could have shared a write.
    simulator->enterTag(tagB);
    QVERIFY(client.waitClosed());
    QCOMPARE(client.received, liveEvent(1, tagA).first(expectedBytes));
    QTRY_COMPARE(simulator->clientCount(), 0);
}

// The two ways to end a connection as a client meets them: an orderly end after all data, or a
// reset with data lost.
void tst_Simulator::resetOrClose_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("close sends what is queued, then ends the stream") << false;
    QTest::newRow("reset drops what is queued and resets the connection") << true;
}

void tst_Simulator::resetOrClose()
{
    QFETCH(bool, reset);
    if (reset && support::underWine())
        QSKIP(support::wineMissesResets);
    Options options;
    // Makes sure that nearly all of the 50 bytes are still queued when the connection is ended, so
    // the two ways can be told apart.
    options.faults.delivery = Delivery::ByteAtATime;
    auto simulator = startSimulator(options);
    QVERIFY(simulator);
    // A plain socket, so that the end of the stream shows as the system reports it.
#ifdef Q_OS_WIN
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd != INVALID_SOCKET);
    const auto closeSocket = qScopeGuard([fd] { ::closesocket(fd); });
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    const auto closeSocket = qScopeGuard([fd] { ::close(fd); });
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(simulator->serverPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This blocks, but it needs no turn of the event loop: the system completes the connection for
    // a listening socket before the simulator accepts it.
    QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
#ifdef Q_OS_WIN
    // Ten seconds. Windows takes the limit as milliseconds in a DWORD, other systems as a timeval.
    // It makes a recv without an end fail instead of hanging the test.
    const DWORD timeout = 10'000;
    QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                          sizeof timeout),
             0);
#else
    const timeval timeout{10, 0};
    QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
#endif
    QTRY_COMPARE(simulator->loggedInCount(), 1);

    // One byte goes out at once, the rest waits its turn.
    simulator->enterTag(tagA);
    simulator->enterTag(tagB);
    if (reset)
        simulator->resetClients();
    else
        simulator->closeClients();
    // All sending has to be finished here. The recv loop below blocks this thread, so the
    // simulator could not send another byte during it.
    QTRY_COMPARE(simulator->clientCount(), 0);

    QByteArray received;
    // How the stream ended: 0 for an orderly end, otherwise the system's error code, read straight
    // after recv before another call can change it.
    int end = 0;
    for (;;) {
        char bytes[64];
#ifdef Q_OS_WIN
        const int count = ::recv(fd, bytes, sizeof bytes, 0);
        if (count <= 0) {
            end = count < 0 ? WSAGetLastError() : 0;
            break;
        }
#else
        const ssize_t count = ::recv(fd, bytes, sizeof bytes, 0);
        if (count <= 0) {
            end = count < 0 ? errno : 0;
            break;
        }
#endif
        received.append(bytes, count);
    }
    if (reset) {
#ifdef Q_OS_WIN
        QCOMPARE(end, WSAECONNRESET);
#else
        QCOMPARE(end, ECONNRESET);
#endif
        // Less than the two records of 25 bytes: what was still queued has been dropped.
        QVERIFY2(received.size() < 50, qPrintable(received.toHex()));
    } else {
        QCOMPARE(end, 0);
        QCOMPARE(received, liveEvent(1, tagA) + liveEvent(1, tagB));
    }
}

// Tries each way of making the reader send: a tag entering, an event, raw bytes, a buffer request
// and a flash request.
void tst_Simulator::silentSendsNothing()
{
    Options options;
    options.prefillBuffer = 4;
    options.faults.silent = true;
    auto simulator = startSimulator(options);
    QVERIFY(simulator);
    // Watches the writes themselves, so "nothing sent" does not depend on how long the client
    // waits.
    QSignalSpy writes(simulator.get(), &Simulator::wrote);
    Client client(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 1);

    simulator->enterTag(tagA);
    simulator->sendEvent(CMD_TAG_EVENT, 1, tagB);
    simulator->sendRaw(clearBuffer);
    client.socket.write(getBuffer + ReadFlashRequest::make(tagA, 4).bytes());
    // The reader takes what the client sends and answers none of it.
    QTRY_COMPARE(simulator->receivedRecords(0).size(), 2);
    // Only the sending stops; the field changes as usual.
    QCOMPARE(simulator->world().tagsInField(), QList<quint64>{tagA});
    QCOMPARE(writes.size(), 0);

    // Once the fault is lifted the marker is the first thing to arrive, so the silent reader has
    // dropped its answers and not saved them up.
    simulator->setFaults({});
    simulator->sendRaw(marker);
    QCOMPARE(client.beforeMarker(), QByteArray());
}

void tst_Simulator::unknownCommandIgnored_data()
{
    QTest::addColumn<QByteArray>("record");

    QTest::newRow("head alone") << QByteArray::fromHex("00000000 9909 0800");
    // A length of 12 means four bytes of body. They are the second half of a get-buffer request,
    // and reading them as a head would put the reader out of step.
    QTest::newRow("with a body") << QByteArray::fromHex("00000000 9909 0C00 01030800");
    // A length of 0 cannot be right, since the head alone has 8 bytes. It is taken as 8; going on
    // by 0 would never get past the record.
    QTest::newRow("length below the head's") << QByteArray::fromHex("00000000 9909 0000");
    // A well-formed record of 25 bytes, but one that only the reader sends.
    QTest::newRow("the reader's own event") << liveEvent(1, tagA);
}

void tst_Simulator::unknownCommandIgnored()
{
    QFETCH(QByteArray, record);

    auto simulator = startSimulator();
    QVERIFY(simulator);
    Client client(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 1);
    // The command behind the unknown record is the proof: it is answered only if the reader
    // skipped exactly the right number of bytes.
    client.socket.write(record + clearBuffer);
    QVERIFY(client.waitForBytes(clearAnswer.size()));
    QCOMPARE(client.received, clearAnswer);
    // The unknown record is kept with the length the reader went by: 8 for a given length of 0,
    // otherwise the length itself.
    QCOMPARE(
        simulator->receivedRecords(0),
        (QList<QByteArray>{record.first(std::max<qsizetype>(HEAD_SIZE, structLengthOf(record))),
                           clearBuffer}));
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
}

void tst_Simulator::garbageClosesOnlyThatClient_data()
{
    QTest::addColumn<QByteArray>("garbage");
    QTest::addColumn<bool>("mustClose");

    // The clear-buffer command comes first in this row, so the bad head stands where a record is
    // due and cannot be taken for a login.
    QTest::newRow("non-zero Struct_init after a record")
        << clearBuffer + QByteArray::fromHex("FFFFFFFF 0103 0800") << true;
    QTest::newRow("the refusal mark from a client") << clearBuffer + refusal << true;
    QTest::newRow("login without end") << QByteArray(5000, '\x7F') << true;
    QByteArray noise(64 * 1024, '\0');
    // A fixed seed gives the same noise in every run, so a failure can be repeated.
    QRandomGenerator random(2683);
    // The count is in 32-bit words: 65,536 bytes are 16,384 of them.
    random.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    // Where noise leads depends on the lengths that happen to stand in it, so a row of noise may
    // end with the client closed or with all its bytes taken.
    QTest::newRow("noise after a login") << QByteArray("x", 2) + noise << false;
    QTest::newRow("noise after a record") << clearBuffer + noise << false;
}

void tst_Simulator::garbageClosesOnlyThatClient()
{
    QFETCH(QByteArray, garbage);
    QFETCH(bool, mustClose);
    // The reader closes on the noise with some of it unread, which resets the connection.
    if (!mustClose && support::underWine())
        QSKIP(support::wineMissesResets);

    auto simulator = startSimulator();
    QVERIFY(simulator);
    Client bad(*simulator);
    Client good(*simulator);
    // Both are served before the garbage is sent, so the check is about a connection already in
    // use.
    QTRY_COMPARE(simulator->loggedInCount(), 2);
    bad.socket.write(garbage);
    if (mustClose)
        QVERIFY(bad.waitClosed());
    else
        QVERIFY(QTest::qWaitFor([&] {
            return bad.socket.state() == QAbstractSocket::UnconnectedState ||
                   simulator->receivedBytes(0).size() == garbage.size();
        }));

    simulator->enterTag(tagA);
    QVERIFY(good.waitForBytes(25));
    // Exactly one event: nothing the reader answered to the bad client has reached this one.
    QCOMPARE(good.received, liveEvent(1, tagA));
    QCOMPARE(good.socket.state(), QAbstractSocket::ConnectedState);
}

void tst_Simulator::flash_data()
{
    QTest::addColumn<bool>("inField");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("writeResult");      // -1: as the write turns out
    // Cuts the answer to this many bytes; 0 means no answer at all.
    QTest::addColumn<int>("flashAnswerBytes"); // -1: whole answers
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("flashAfter"); // the first bytes of the tag's flash

    // Builds a write request whose `count` need not fit `data`, so that a row can claim more bytes
    // than it fills in.
    const auto writeRequest = [](QByteArrayView data, quint16 count) {
        WriteFlashRequest r;
        for (qsizetype i = 0; i < data.size(); ++i)
            r.setDataByte(i, quint8(data[i]));
        r.setHeadPart(flashTag, count);
        return r.message();
    };
    const QByteArray hello = "HELLO";
    const QByteArray full(World::flashSize, 'F');
    //                                               init     cmd  len  TAG_ID           result
    const QByteArray readHead = QByteArray::fromHex("00000000 2003 1600 8877665544332211 00");
    // Length 0x16 is 22: the 17 bytes of head, tag and result, then the five that were read. An
    // answer without data has 0x11, which is 17.
    const QByteArray readOk = readHead + hello;
    const QByteArray readNone = QByteArray::fromHex("00000000 2003 1100 8877665544332211 00");
    const QByteArray readNoTag = QByteArray::fromHex("00000000 2003 1100 8877665544332211 01");
    const QByteArray readTooMany = QByteArray::fromHex("00000000 2003 1100 8877665544332211 03");
    const QByteArray writeOk = QByteArray::fromHex("00000000 2103 1100 8877665544332211 00");
    const QByteArray writeNoTag = QByteArray::fromHex("00000000 2103 1100 8877665544332211 01");
    const QByteArray writeError = QByteArray::fromHex("00000000 2103 1100 8877665544332211 03");
    const QByteArray writeBusy = QByteArray::fromHex("00000000 2103 1100 8877665544332211 04");

    const QByteArray read5 = ReadFlashRequest::make(flashTag, 5).bytes();
    QTest::newRow("read") << true << read5 << -1 << -1 << readOk << hello;
    QTest::newRow("read nothing") << true << ReadFlashRequest::make(flashTag, 0).bytes() << -1 << -1
                                  << readNone << hello;
    // 112 bytes is the whole flash: five letters and 107 zeros, and a length of 0x81, which is 17
    // + 112 = 129.
    QTest::newRow("read all") << true << ReadFlashRequest::make(flashTag, 112).bytes() << -1 << -1
                              << QByteArray::fromHex("00000000 2003 8100 8877665544332211 00") +
                                     hello + QByteArray(107, '\0')
                              << hello;
    // One byte too many is refused as a whole, with result 03 and no data, not shortened to what
    // there is.
    QTest::newRow("read past the flash") << true << ReadFlashRequest::make(flashTag, 113).bytes()
                                         << -1 << -1 << readTooMany << hello;
    QTest::newRow("read a tag not in the field")
        << false << read5 << -1 << -1 << readNoTag << hello;
    // Only a head, without the tag and count a read needs. It is taken as a record but gets no
    // answer.
    QTest::newRow("read, request too short")
        << true << QByteArray::fromHex("00000000 2003 0800") << -1 << -1 << QByteArray() << hello;
    // The cut answer states its new length, 0x0A for 10 bytes, so it is a complete record that is
    // too short for what it should hold.
    QTest::newRow("read, answer cut")
        << true << read5 << -1 << 10 << QByteArray::fromHex("00000000 2003 0A00 8877") << hello;
    // Five bytes end before the length field, so here the client is left with a piece of a head.
    QTest::newRow("read, answer cut inside the head")
        << true << read5 << -1 << 5 << QByteArray::fromHex("0000000020") << hello;
    QTest::newRow("read, no answer") << true << read5 << -1 << 0 << QByteArray() << hello;
    // Writing starts at the first byte and leaves what is behind the count: HELLO becomes ABLLO.
    QTest::newRow("write") << true << writeRequest("AB", 2) << -1 << -1 << writeOk
                           << QByteArray("ABLLO");
    // Struct_Length 40 with byte_count 50: the data stops short of its count.
    QTest::newRow("write, length below the count")
        << true
        << QByteArray::fromHex("00000000 2103 2800 8877665544332211 0000 3200") +
               QByteArray(20, 'F')
        << -1 << -1 << writeError << hello;
    QTest::newRow("write the whole flash")
        << true << writeRequest(full, 112) << -1 << -1 << writeOk << full;
    QTest::newRow("write past the flash")
        << true << writeRequest(full, 113) << -1 << -1 << writeError << hello;
    // 20 bytes stand before the data, so the full size would be 20 + 65,535 = 65,555, which 16
    // bits turn into 19. The write must fail by its count.
    QTest::newRow("write, count wraps the length")
        << true << writeRequest("AB", 0xFFFF) << -1 << -1 << writeError << hello;
    QTest::newRow("write a tag not in the field")
        << false << writeRequest("AB", 2) << -1 << -1 << writeNoTag << hello;
    // The result is forced, and the flash stays untouched: a busy tag has not been written.
    QTest::newRow("write, tag busy")
        << true << writeRequest("AB", 2) << int(FlashBusy) << -1 << writeBusy << hello;
    // Here only the answer suffers. The write has been done, so a client that gets no proper
    // answer cannot conclude that nothing was written.
    QTest::newRow("write, answer cut")
        << true << writeRequest("AB", 2) << -1 << 16
        << QByteArray::fromHex("00000000 2103 1000 8877665544332211") << QByteArray("ABLLO");
    QTest::newRow("write, no answer")
        << true << writeRequest("AB", 2) << -1 << 0 << QByteArray() << QByteArray("ABLLO");
}

void tst_Simulator::flash()
{
    QFETCH(bool, inField);
    QFETCH(QByteArray, request);
    QFETCH(int, writeResult);
    QFETCH(int, flashAnswerBytes);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, flashAfter);

    auto simulator = startSimulator();
    QVERIFY(simulator);
    // Works for a tag that is not in the field. Its flash exists all the same, so the rows with
    // the tag away can check that it did not change.
    QVERIFY(simulator->setFlash(flashTag, "HELLO"));
    if (inField)
        simulator->enterTag(flashTag);
    Faults faults;
    // With -1 the fault is left unset, which is different from a result of 0.
    if (writeResult >= 0)
        faults.writeResult = quint8(writeResult);
    if (flashAnswerBytes >= 0)
        faults.flashAnswerBytes = flashAnswerBytes;
    simulator->setFaults(faults);

    Client client(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 1);
    client.socket.write(request);
    // The marker may be sent only after the request has been handled, or it would overtake the
    // answer.
    QTRY_COMPARE(simulator->receivedRecords(0).size(), 1);
    simulator->sendRaw(marker);
    QCOMPARE(client.beforeMarker(), answer);
    // Compares as many bytes as the row names; the rest of the flash is not looked at.
    QCOMPARE(simulator->world().flash(flashTag).first(flashAfter.size()), flashAfter);
}

void tst_Simulator::eventBuffer()
{
    Options options;
    // Room for two events while three happen before the client connects, so the oldest, tagA
    // entering, has to go.
    options.bufferLimit = 2;
    auto simulator = startSimulator(options);
    QVERIFY(simulator);
    simulator->enterTag(tagA);
    simulator->enterTag(tagB);
    simulator->leaveTag(tagA);
    Client client(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 1);

    // A buffered event differs from a live one only in its command.
    const auto buffered = [](quint8 action, quint64 tag) {
        return TagEventRecord::make(CMD_GET_BUFFER, action, tag, fixedTime).bytes();
    };
    client.socket.write(getBuffer);
    QVERIFY(client.waitForBytes(50));
    QCOMPARE(client.received, buffered(1, tagB) + buffered(0, tagA));
    // The whole buffer goes out in one write, so one notification is expected for both records.
    QCOMPARE(client.notifications, 1);

    client.received.clear();
    client.socket.write(clearBuffer + getBuffer);
    // Three counts the first get-buffer request as well; clearing `received` in the client does
    // not touch what the reader keeps.
    QTRY_COMPARE(simulator->receivedRecords(0).size(), 3);
    simulator->sendRaw(marker);
    // An empty buffer is answered with nothing at all, not with an empty record.
    QCOMPARE(client.beforeMarker(), clearAnswer);
    QVERIFY(simulator->world().buffered().isEmpty());
}

// With a Struct_init of its own, every client's answer shares one copy of the buffer, until the
// buffer changes.
void tst_Simulator::bufferAnswerSharedWithInit()
{
    Options options;
    options.prefillBuffer = 1000;
    options.faults.recordInit = 7;
    auto simulator = startSimulator(options);
    QVERIFY(simulator);
    // Holds the arrays and not just their sizes: the copies share the reader's data and keep it
    // alive, so equal addresses below do mean one array.
    QList<QByteArray> written;
    connect(simulator.get(), &Simulator::wrote, this,
            [&written](int, const QByteArray& bytes) { written.append(bytes); });
    Client first(*simulator);
    Client second(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 2);
    // The buffer itself is kept with its own Struct_init, so the 7 is written into a copy here, at
    // the start of each 25-byte record.
    QByteArray expected = simulator->world().bufferedBytes();
    for (qsizetype at = 0; at < expected.size(); at += TagEventRecord::size)
        qToLittleEndian<quint32>(7, expected.data() + at);

    first.socket.write(getBuffer);
    QVERIFY(first.waitForBytes(expected.size()));
    second.socket.write(getBuffer);
    QVERIFY(second.waitForBytes(expected.size()));
    QCOMPARE(first.received, expected);
    QCOMPARE(second.received, expected);
    QCOMPARE(written.size(), 2);
    // Compared as void pointers, because QCOMPARE on char pointers would compare text. Equal
    // content has been checked already; this is about there being one copy for both clients.
    QCOMPARE(static_cast<const void*>(written[1].constData()),
             static_cast<const void*>(written[0].constData()));

    // A changed buffer is answered as it is now.
    simulator->enterTag(tagA);
    // Waits for the live event of the tag. Clearing `received` before it came would mix it into
    // the next answer.
    QVERIFY(first.waitForBytes(expected.size() + TagEventRecord::size));
    written.clear();
    first.received.clear();
    first.socket.write(getBuffer);
    // The same size as before: the buffer is full with its 1000 records, so the new event pushes
    // out the oldest one.
    QVERIFY(first.waitForBytes(expected.size()));
    // What was the second record is now the first.
    QCOMPARE(first.received.first(TagEventRecord::size),
             expected.sliced(TagEventRecord::size).first(TagEventRecord::size));
    QCOMPARE(quint32(qFromLittleEndian<quint32>(first.received.constData() + first.received.size() -
                                                TagEventRecord::size)),
             quint32(7));
    // The new record is at the end, with the get-buffer command and not the command of a live
    // event.
    QCOMPARE(structCmdOf(QByteArrayView(first.received).last(TagEventRecord::size)),
             CMD_GET_BUFFER);
}

void tst_Simulator::prefilledBufferWrites_data()
{
    QTest::addColumn<Delivery>("delivery");
    QTest::addColumn<bool>("recordPerWrite");
    QTest::addColumn<QList<qsizetype>>("writes");

    const QList<qsizetype> perRecord{25, 25, 25};
    // In `Whole` delivery the buffer is one write of 75 bytes unless the fault asks for a write
    // per record. Paced delivery splits it either way.
    QTest::newRow("whole") << Delivery::Whole << false << QList<qsizetype>{75};
    QTest::newRow("record per write") << Delivery::Whole << true << perRecord;
    QTest::newRow("paced: each record its own write") << Delivery::Paced << false << perRecord;
    QTest::newRow("paced, record per write") << Delivery::Paced << true << perRecord;
}

void tst_Simulator::prefilledBufferWrites()
{
    QFETCH(Delivery, delivery);
    QFETCH(bool, recordPerWrite);
    QFETCH(QList<qsizetype>, writes);

    Options options;
    options.prefillBuffer = 3;
    options.faults.delivery = delivery;
    options.faults.bufferRecordPerWrite = recordPerWrite;
    auto simulator = startSimulator(options);
    QVERIFY(simulator);
    QList<qsizetype> written;
    connect(simulator.get(), &Simulator::wrote, this,
            [&written](int, const QByteArray& bytes) { written.append(bytes.size()); });
    Client client(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 1);

    client.socket.write(getBuffer);
    QVERIFY(client.waitForBytes(75));
    // Prefilled events go through the demo tags, enter and leave by turns, with times 1000 apart
    // starting at 0. They do not use the clock, or all would have fixedTime.
    QCOMPARE(client.received,
             TagEventRecord::make(CMD_GET_BUFFER, 1, DEMO_TAGS[0], 0).bytes() +
                 TagEventRecord::make(CMD_GET_BUFFER, 0, DEMO_TAGS[0], 1000).bytes() +
                 TagEventRecord::make(CMD_GET_BUFFER, 1, DEMO_TAGS[1], 2000).bytes());
    QCOMPARE(written, writes);
    // Paced, each write waits until the one before has gone out: the client reads them apart.
    if (delivery == Delivery::Paced)
        QVERIFY2(client.notifications >= 2, qPrintable(QString::number(client.notifications)));
}

void tst_Simulator::closeDropsEveryClient()
{
    auto simulator = startSimulator();
    QVERIFY(simulator);
    // The signal is also due when the simulator ends the connection, not only when a client
    // leaves.
    QSignalSpy disconnected(simulator.get(), &Simulator::clientDisconnected);
    Client first(*simulator);
    Client second(*simulator);
    QTRY_COMPARE(simulator->clientCount(), 2);

    simulator->close();
    QVERIFY(first.waitClosed());
    QVERIFY(second.waitClosed());
    QCOMPARE(simulator->clientCount(), 0);
    QCOMPARE(disconnected.size(), 2);
}

void tst_Simulator::demoTrafficRepeatsWithItsSeed()
{
    // Each call builds a new simulator and takes the field after each of 30 steps, so two runs are
    // compared by their whole course and not by how they end.
    const auto moves = [](quint32 seed) {
        Simulator simulator;
        // The interval does not matter here: the steps are made by hand and the event loop never
        // runs.
        DemoTraffic demo(simulator, seed, std::chrono::seconds(1));
        QList<QList<quint64>> fields;
        for (int i = 0; i < 30; ++i) {
            demo.step();
            fields.append(simulator.world().tagsInField());
        }
        return fields;
    };
    QCOMPARE(moves(7), moves(7));
    QVERIFY(moves(7) != moves(8));
}

// The first demo tag is in the field from the start and stays there, so that a first read of its
// flash always finds it; the others come and go.
void tst_Simulator::demoKeepsItsFirstTag()
{
    Simulator simulator;
    // So long an interval that no step happens by itself between those the loop makes.
    DemoTraffic demo(simulator, 1, std::chrono::hours(1));
    demo.start();
    QCOMPARE(simulator.world().tagsInField(), QList<quint64>{DEMO_TAGS.front()});
    std::set<quint64> moved;
    for (int i = 0; i < 200; ++i) {
        moved.insert(demo.step());
        QVERIFY2(simulator.world().isInField(DEMO_TAGS.front()), qPrintable(QString::number(i)));
    }
    // step() returns the tag it moved. The set has to hold every demo tag but the first: 200 steps
    // reach all the others, and with a fixed seed they do so in every run.
    QCOMPARE(moved, std::set<quint64>(DEMO_TAGS.begin() + 1, DEMO_TAGS.end()));
}

void tst_Simulator::receivedKeptOnlyWhenAsked_data()
{
    QTest::addColumn<bool>("keep");
    QTest::addColumn<int>("records"); // clear-buffer commands sent after a login
    QTest::addColumn<qsizetype>("keptBytes");

    // "pw" and its zero byte. The login is kept along with the records, so ten commands make 3 +
    // 10 × 8 = 83 bytes.
    const qsizetype login = 3;
    QTest::newRow("not asked") << false << 10 << qsizetype(0);
    QTest::newRow("asked") << true << 10 << login + 10 * HEAD_SIZE;
    // Sends 1000 commands more than fit, so the limit is passed well within the stream.
    QTest::newRow("asked, up to its limit")
        << true << int(ClientSession::keptLimit / HEAD_SIZE + 1000) << ClientSession::keptLimit;
}

void tst_Simulator::receivedKeptOnlyWhenAsked()
{
    QFETCH(bool, keep);
    QFETCH(int, records);
    QFETCH(qsizetype, keptBytes);

    Options options;
    options.keepReceived = keep;
    // Does not use startSimulator, which would turn the keeping on in every row.
    auto simulator = dravion::support::listeningReader(options);
    QVERIFY(simulator);
    Client client(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 1);
    client.socket.write(QByteArray("pw", 3) + clearBuffer.repeated(records));
    // Every command is answered, those past the limit too: only the keeping stops there, not the
    // service.
    QVERIFY(client.waitForBytes(records * clearAnswer.size()));

    QCOMPARE(simulator->receivedBytes(0).size(), keptBytes);
    const QList<QByteArray> kept = simulator->receivedRecords(0);
    // Records are bounded as bytes are: at 8 bytes each, no more than the limit divided by 8 are
    // kept.
    QCOMPARE(kept.size(),
             std::min<qsizetype>(records, keep ? ClientSession::keptLimit / HEAD_SIZE : 0));
    if (!kept.isEmpty())
        QCOMPARE(kept.front(), clearBuffer);
}

void tst_Simulator::logFolds_data()
{
    QTest::addColumn<LogAdds>("adds");
    // A client number flushes that client's counts as if it had left; -2 stands for waiting until
    // the log's own second is over.
    QTest::addColumn<int>("flushClient"); // -2: the lines of the next second instead
    QTest::addColumn<QStringList>("lines");

    using K = Log::Kind;
    QTest::newRow("one line") << LogAdds{{3, K::WrongPassword, 0, 1}} << 3
                              << QStringList{"client 3: wrong password, refused"};
    // The first record is told at once and the other 1,204,511 are only counted, so a flood from
    // one client costs two lines.
    QTest::newRow("repeats folded, counted when the client leaves")
        << LogAdds{{3, K::UnknownCommand, 0x999, 1'204'512}} << 3
        << QStringList{"client 3: record with unknown command 0999, ignored",
                       "client 3: 1,204,511 more records with unknown command 0999 in the last "
                       "second"};
    QTest::newRow("repeats folded, counted when the second is over")
        << LogAdds{{3, K::UnknownCommand, 0x999, 3}} << -2
        << QStringList{"client 3: record with unknown command 0999, ignored",
                       "client 3: 2 more records with unknown command 0999 in the last second"};
    // Folding goes by client, kind and detail together. Only client 1 has a repeat (two of 0999),
    // so flushing it adds one line, in the singular.
    QTest::newRow("kinds and clients apart")
        << LogAdds{{1, K::UnknownCommand, 0x999, 2},
                   {1, K::UnknownCommand, 0x998, 1},
                   {2, K::UnknownCommand, 0x999, 1}}
        << 1
        << QStringList{"client 1: record with unknown command 0999, ignored",
                       "client 1: record with unknown command 0998, ignored",
                       "client 2: record with unknown command 0999, ignored",
                       "client 1: 1 more record with unknown command 0999 in the last second"};
    LogAdds many;
    QStringList sixteen;
    // Twenty different commands, 0900 to 0913. The first sixteen, up to 090F, get a line each, and
    // the last four share one count so that changing the command all the time cannot flood the
    // log.
    for (quint64 cmd = 0x900; cmd < 0x914; ++cmd) {
        many.append({4, K::UnknownCommand, cmd, 1});
        if (cmd < 0x910)
            sixteen << QStringLiteral("client 4: record with unknown command %1, ignored")
                           .arg(QString::number(cmd, 16).toUpper().rightJustified(4, u'0'));
    }
    QTest::newRow("past 16 kinds, the rest counted together")
        << many << 4
        << sixteen + QStringList{"client 4: 4 more lines of other kinds in the last second"};
    // Connects are folded across clients, unlike the other kinds: a flood of connections has a new
    // client number each time and would never repeat within one.
    QTest::newRow("connects folded over all clients")
        << LogAdds{{1, K::Connected, 0, 1}, {2, K::Connected, 0, 1}, {3, K::Connected, 0, 1}} << -2
        << QStringList{"client 1: connected", "2 more clients connected in the last second"};
}

void tst_Simulator::logFolds()
{
    QFETCH(LogAdds, adds);
    QFETCH(int, flushClient);
    QFETCH(QStringList, lines);

    Log log;
    QStringList seen;
    // Filled while add() runs, for lines told at once, and later by flush() or when the second is
    // over.
    connect(&log, &Log::line, this, [&seen](const QString& line) { seen.append(line); });
    for (const LogAdd& add : std::as_const(adds))
        for (int i = 0; i < add.times; ++i)
            log.add(add.client, add.kind, add.detail);
    // With a flush the summary is there when the call returns. Otherwise the wait lets the event
    // loop run until the log's second has passed.
    if (flushClient >= 0)
        log.flush(flushClient);
    else
        QTRY_COMPARE(seen.size(), lines.size());
    QCOMPARE(seen, lines);
}

// Gives the tests an event loop without a window system, so they also run where there is no
// display.
QTEST_GUILESS_MAIN(tst_Simulator)
#include "tst_simulator.moc"
