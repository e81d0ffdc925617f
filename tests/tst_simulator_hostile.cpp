// The simulated reader attacked by hostile clients: each attack runs against the in-process
// simulator on an ephemeral loopback port while another client logs in and asks for its buffer.
// The figures checked are the simulator's own account of what it holds, with the resident set as
// a cross-check; how fast it answers meanwhile is the benchmark's to show.
#include "protocol/records.h"
#include "simulator/simulator.h"
#include "tests/support/listeningreader.h"
#include "tests/support/wine.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#ifdef Q_OS_WIN
#include <windows.h>

#include <psapi.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <memory>

using namespace dravion;
using namespace dravion::sim;

namespace {

const QByteArray getBuffer = BufferCommand::make(CMD_GET_BUFFER).bytes();
const QByteArray unknownRecord = QByteArray::fromHex("00000000 9909 0800");

constexpr qsizetype MiB = 1024 * 1024;
// The resident set may grow by less than this under any attack.
constexpr qint64 residentBound = 100 * MiB;
// What a session may hold of input not taken yet: the socket's piece and a record in the framer.
constexpr qsizetype inputBound = 64 * 1024 + 0x10000;

// Waits of the attacks that move hundreds of megabytes (ms).
constexpr int longWait = 240'000;

qint64 residentBytes()
{
#ifdef Q_OS_WIN
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return qint64(counters.WorkingSetSize);
#else
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    return statm.readAll().simplified().split(' ').value(1).toLongLong() * sysconf(_SC_PAGESIZE);
#endif
}

// The sanitizers' shadow memory and quarantine make the resident set say nothing.
constexpr bool residentSetTells =
#if defined(__SANITIZE_ADDRESS__)
    false;
#else
    true;
#endif

std::unique_ptr<Simulator> startSimulator(qsizetype buffered)
{
    Options options;
    options.bufferLimit = std::max<qsizetype>(buffered, 1);
    options.prefillBuffer = buffered;
    return dravion::support::listeningReader(options);
}

// A client that never reads: its socket takes one byte and then leaves the rest to the
// system's buffers, so that the reader's output to it stays unsent. It writes what it is given
// as the socket takes it.
class Attacker
{
public:
    explicit Attacker(const Simulator& simulator, bool reads = false)
    {
        if (!reads)
            socket.setReadBufferSize(1);
        else
            QObject::connect(&socket, &QTcpSocket::readyRead, &socket,
                             [this] { received += socket.readAll().size(); });
        QObject::connect(&socket, &QTcpSocket::bytesWritten, &socket, [this] { feed(); });
        socket.connectToHost(QHostAddress::LocalHost, simulator.serverPort());
    }

    // Sends `block` `count` times, then `last`, never holding more than a few blocks unsent.
    void send(const QByteArray& block, qsizetype count, const QByteArray& last = {})
    {
        block_ = block;
        blocksLeft_ = count;
        last_ = last;
        feed();
    }
    bool sentAll() const { return blocksLeft_ == 0 && last_.isEmpty(); }

    QTcpSocket socket;
    qsizetype received = 0;

private:
    void feed()
    {
        while (blocksLeft_ > 0 && socket.bytesToWrite() < 4 * MiB) {
            socket.write(block_);
            --blocksLeft_;
        }
        if (blocksLeft_ == 0 && !last_.isEmpty())
            socket.write(std::exchange(last_, {}));
    }

    QByteArray block_;
    qsizetype blocksLeft_ = 0;
    QByteArray last_;
};

// Another client: logs in, asks for the buffer and counts the answer's bytes.
class Probe
{
public:
    Probe(const Simulator& simulator, qsizetype answerBytes) : expected_(answerBytes)
    {
        QObject::connect(&socket, &QTcpSocket::connected, &socket,
                         [this] { socket.write(getBuffer); });
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] {
            const QByteArray bytes = socket.readAll();
            if (first.size() < TagEventRecord::size)
                first += bytes.first(std::min(bytes.size(), TagEventRecord::size - first.size()));
            received += bytes.size();
        });
        socket.connectToHost(QHostAddress::LocalHost, simulator.serverPort());
    }

    bool answered() const { return received >= expected_; }

    QTcpSocket socket;
    QByteArray first;
    qsizetype received = 0;

private:
    qsizetype expected_;
};

enum class Attack
{
    UnreadGetBuffers, // `count` get-buffer requests, never reading
    UnknownRecords,   // `count` MiB of 8-byte records with an unknown command
    Connections,      // `count` clients connected at once
    Trickle,          // one record of `count` bytes in pieces of 100, then a get buffer
};

} // namespace

Q_DECLARE_METATYPE(Attack)

class tst_SimulatorHostile : public QObject
{
    Q_OBJECT

private slots:
    void attacks_data();
    void attacks();
    void heldBackClientGetsEverythingOnceItReads();
    void outOfDescriptors();
};

void tst_SimulatorHostile::attacks_data()
{
    QTest::addColumn<Attack>("attack");
    QTest::addColumn<qsizetype>("buffered"); // events in the reader's buffer
    QTest::addColumn<qsizetype>("count");

    QTest::newRow("40,000 get buffer requests (320 KB), never read")
        << Attack::UnreadGetBuffers << qsizetype(1000) << qsizetype(40'000);
    QTest::newRow("1M-event buffer, 20 get buffer requests, never read")
        << Attack::UnreadGetBuffers << qsizetype(1'000'000) << qsizetype(20);
    QTest::newRow("200 MiB of 8-byte records with an unknown command")
        << Attack::UnknownRecords << qsizetype(1000) << qsizetype(200);
    QTest::newRow("1,000 parallel connections")
        << Attack::Connections << qsizetype(1000) << qsizetype(1000);
    QTest::newRow("a 65,535-byte record trickled")
        << Attack::Trickle << qsizetype(1000) << qsizetype(0xFFFF);
}

void tst_SimulatorHostile::attacks()
{
    QFETCH(Attack, attack);
    QFETCH(qsizetype, buffered);
    QFETCH(qsizetype, count);

    auto simulator = startSimulator(buffered);
    QVERIFY(simulator);
    QStringList notes;
    connect(simulator.get(), &Simulator::note, this,
            [&notes](const QString& line) { notes.append(line); });
    const qsizetype answerBytes = buffered * TagEventRecord::size;
    const qint64 residentBefore = residentBytes();
    qint64 residentMost = residentBefore;
    qsizetype heldMost = 0;
    const auto measure = [&] {
        residentMost = std::max(residentMost, residentBytes());
        heldMost = std::max(heldMost, simulator->heldBytes());
    };
    // What the simulator may hold under this attack: the other client's answer on its way, and
    // what the attack adds.
    qsizetype heldBound = answerBytes + inputBound;

    std::vector<std::unique_ptr<Attacker>> attackers;
    const auto attacker = [&](bool reads) -> Attacker& {
        attackers.push_back(std::make_unique<Attacker>(*simulator, reads));
        return *attackers.back();
    };
    int attackerId = -1;
    switch (attack) {
    case Attack::UnreadGetBuffers: {
        Attacker& a = attacker(false);
        QTRY_COMPARE(simulator->loggedInCount(), 1);
        attackerId = simulator->clientIds().front();
        a.send(getBuffer.repeated(count), 1);
        // Held back once its unsent output passed the limit: one answer more at most.
        heldBound += Options().unsentLimit + answerBytes;
        QTRY_VERIFY_WITH_TIMEOUT(simulator->unsentBytes(attackerId) > Options().unsentLimit,
                                 longWait);
        break;
    }
    case Attack::UnknownRecords: {
        Attacker& a = attacker(true);
        QTRY_COMPARE(simulator->loggedInCount(), 1);
        attackerId = simulator->clientIds().front();
        a.send(unknownRecord.repeated(MiB / unknownRecord.size()), count, getBuffer);
        break;
    }
    case Attack::Connections: {
#ifndef Q_OS_WIN
        // Windows sets no limit of descriptors per process.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t needed = rlim_t(2 * count + 256);
        if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
            limit.rlim_cur = needed;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
#endif
        for (qsizetype i = 0; i < count; ++i)
            attacker(false);
        QTRY_COMPARE_WITH_TIMEOUT(simulator->loggedInCount(), int(count), longWait);
        heldBound += count * 1024;
        break;
    }
    case Attack::Trickle: {
        Attacker& a = attacker(true);
        QTRY_COMPARE(simulator->loggedInCount(), 1);
        attackerId = simulator->clientIds().front();
        BufferCommand head;
        head.setHead(0x0999, quint16(count));
        const QByteArray record = head.bytes() + QByteArray(count - HEAD_SIZE, '\x5A');
        for (qsizetype at = 0; at < record.size(); at += 100) {
            QSignalSpy written(&a.socket, &QTcpSocket::bytesWritten);
            a.socket.write(record.mid(at, 100));
            QVERIFY(written.wait());
            measure();
        }
        a.socket.write(getBuffer);
        break;
    }
    }
    measure();

    // Another client is served meanwhile, whole.
    Probe probe(*simulator, answerBytes);
    QTRY_VERIFY_WITH_TIMEOUT(probe.answered() || !probe.first.isEmpty(), longWait);
    const bool floodWasOver = attack == Attack::UnknownRecords && attackers.front()->received != 0;
    if (floodWasOver && !support::underWine())
        QFAIL("the flood was over before the other client was answered");
    measure();
    QTRY_VERIFY_WITH_TIMEOUT(probe.answered(), longWait);
    QCOMPARE(probe.received, answerBytes);
    QCOMPARE(probe.first, TagEventRecord::make(CMD_GET_BUFFER, 1, DEMO_TAGS[0], 0).bytes());

    // The attack runs its course; the attacker's get buffer at the end says it was all taken.
    if (attack == Attack::UnknownRecords || attack == Attack::Trickle) {
        QTRY_VERIFY_WITH_TIMEOUT((measure(), attackers.front()->received >= answerBytes), longWait);
        QCOMPARE(attackers.front()->received, answerBytes);
    }
    measure();
    QVERIFY2(
        heldMost <= heldBound,
        qPrintable(
            QStringLiteral("held %1 bytes, at most %2 expected").arg(heldMost).arg(heldBound)));
    if (attack == Attack::UnreadGetBuffers)
        QVERIFY(heldMost > Options().unsentLimit);

    // Memory goes back when the clients go.
    probe.socket.abort();
    attackers.clear();
    QTRY_COMPARE_WITH_TIMEOUT(simulator->clientCount(), 0, longWait);
    QCOMPARE(simulator->heldBytes(), 0);
    if (residentSetTells)
        QVERIFY2(residentMost - residentBefore < residentBound,
                 qPrintable(QStringLiteral("the resident set grew by %1 MiB")
                                .arg((residentMost - residentBefore) / MiB)));

    // The log told of the attack without a line per record, and the counts add up.
    if (attack == Attack::UnknownRecords) {
        const QString client = QStringLiteral("client %1: ").arg(attackerId);
        const QRegularExpression folded(QStringLiteral(
            "^client \\d+: ([\\d,]+) more records with unknown command 0999 in the last second$"));
        qint64 records = 0;
        int lines = 0;
        for (const QString& line : std::as_const(notes)) {
            if (!line.startsWith(client))
                continue;
            ++lines;
            if (line == client + QStringLiteral("record with unknown command 0999, ignored"))
                ++records;
            else if (const QRegularExpressionMatch m = folded.match(line); m.hasMatch())
                records += m.captured(1).remove(u',').toLongLong();
        }
        QCOMPARE(records, count * MiB / unknownRecord.size());
        QVERIFY2(lines < 300, qPrintable(notes.join(u'\n')));
    }
    QVERIFY2(notes.size() < 300, qPrintable(QStringLiteral("%1 log lines").arg(notes.size())));
    // Everything else of the row has held.
    if (floodWasOver)
        QSKIP("under Wine the reader takes the whole flood before it answers the other client "
              "(seen only there; the other checks of the row hold)");
}

// Held back, the client loses nothing: once it reads, every answer arrives.
void tst_SimulatorHostile::heldBackClientGetsEverythingOnceItReads()
{
    auto simulator = startSimulator(1000);
    QVERIFY(simulator);
    Attacker client(*simulator);
    QTRY_COMPARE(simulator->loggedInCount(), 1);
    const int id = simulator->clientIds().front();
    constexpr qsizetype requests = 2000;
    client.send(getBuffer.repeated(requests), 1);
    QTRY_VERIFY(simulator->unsentBytes(id) > Options().unsentLimit);

    qsizetype received = 0;
    connect(&client.socket, &QTcpSocket::readyRead, this,
            [&] { received += client.socket.readAll().size(); });
    client.socket.setReadBufferSize(0);
    received += client.socket.readAll().size();
    QTRY_COMPARE_WITH_TIMEOUT(received, requests * 1000 * TagEventRecord::size, longWait);
    QTRY_COMPARE(simulator->unsentBytes(id), 0);
}

// With no descriptor left the simulator stops accepting for a while instead of trying again at
// every turn, serves its clients meanwhile, and takes the waiting ones once descriptors are free.
void tst_SimulatorHostile::outOfDescriptors()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no per-process limit of sockets that a test could lower to run out of them");
#else
    auto simulator = startSimulator(10);
    QVERIFY(simulator);
    QStringList notes;
    connect(simulator.get(), &Simulator::note, this,
            [&notes](const QString& line) { notes.append(line); });
    Probe early(*simulator, 10 * TagEventRecord::size);
    QTRY_VERIFY(early.answered());

    // Clients that wait in the port's backlog: the system completes their connection before the
    // reader accepts it.
    QList<int> waiting;
    const auto closeWaiting = qScopeGuard([&] {
        for (const int fd : std::as_const(waiting))
            ::close(fd);
    });
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        waiting << fd;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(simulator->serverPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }

    // Every descriptor taken: the limit just above the highest in use, the rest filled.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    const QStringList open =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& name : open)
        highest = std::max(highest, name.toInt());
    QList<int> fillers;
    const auto freeDescriptors = [&] {
        const QList<int> fds = std::exchange(fillers, {});
        for (const int fd : fds)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    };
    const auto release = qScopeGuard(freeDescriptors);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(highest + 16);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;)
        fillers << fd;
    QCOMPARE(errno, EMFILE);

    // The waiting clients make the reader try to accept; it fails and pauses.
    QTRY_VERIFY(simulator->isAcceptingPaused());
    const int failedFirst = simulator->failedAccepts();
    QVERIFY(failedFirst >= 1);

    // Connected clients are served meanwhile.
    early.received = 0;
    early.first.clear();
    early.socket.write(getBuffer);
    QTRY_VERIFY(early.answered());

    // It tries again with back-off: a handful of tries, where trying at every turn of the event
    // loop would be thousands by now.
    QTRY_VERIFY(simulator->failedAccepts() >= failedFirst + 3);
    QVERIFY2(simulator->failedAccepts() <= failedFirst + 6,
             qPrintable(QString::number(simulator->failedAccepts())));
    QCOMPARE(simulator->clientCount(), 1);
    const auto failureLines = std::count_if(notes.cbegin(), notes.cend(), [](const QString& line) {
        return line.startsWith(u"cannot accept a client");
    });
    QCOMPARE(failureLines, 1);

    // Descriptors free again: accepting resumes on its own.
    freeDescriptors();
    QTRY_COMPARE(simulator->clientCount(), 1 + int(waiting.size()));
    QTRY_COMPARE(simulator->loggedInCount(), 1 + int(waiting.size()));
    QVERIFY(!simulator->isAcceptingPaused());
    QVERIFY(notes.contains(u"accepting clients again"));
#endif
}

QTEST_GUILESS_MAIN(tst_SimulatorHostile)
#include "tst_simulator_hostile.moc"
