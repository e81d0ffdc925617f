// The simulated reader under hostile clients, as its own program: each attack runs against a
// fresh dravion-sim while another client logs in and asks for its buffer again and again; the
// program's resident set and CPU time are read from /proc. Then a capture of the whole buffer
// replayed, against the same buffer's get-buffer answer.
#include "bench/simulator.h"
#include "bench/feeder.h"
#include "bench/support.h"

#include "protocol/capture.h"
#include "protocol/pcapwriter.h"
#include "protocol/records.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <thread>
#include <vector>

namespace bench {

using namespace dravion;

namespace {

constexpr qint64 msNs = 1'000'000;
constexpr qsizetype MiB = 1024 * 1024;

const QByteArray getBuffer = BufferCommand::make(CMD_GET_BUFFER).bytes();

// The buffer of the attacks that need no large one, and of every other client's answer.
const QStringList smallBuffer{QStringLiteral("--prefill"), QStringLiteral("1000")};
constexpr qsizetype smallAnswer = 1000 * TagEventRecord::size;

// The simulator program, in a process of its own, taking commands from its standard input.
class SimulatorProgram
{
public:
    SimulatorProgram(const QStringList& arguments, rlim_t descriptors = 0)
    {
        process_.setStandardErrorFile(log_.filePath(QStringLiteral("log")));
        if (descriptors > 0)
            process_.setChildProcessModifier([descriptors] {
                rlimit limit{};
                getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = std::min(descriptors, limit.rlim_max);
                setrlimit(RLIMIT_NOFILE, &limit);
            });
        process_.start(
            QStringLiteral(DRAVION_SIM),
            QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--script")} +
                arguments);
        if (!process_.waitForStarted(10'000))
            broken(QStringLiteral("dravion-sim did not start: %1").arg(process_.errorString()));
        const qint64 deadline = nowNs() + 120'000 * msNs;
        while (!process_.canReadLine()) {
            if (process_.state() != QProcess::Running || nowNs() > deadline)
                broken(QStringLiteral("dravion-sim did not listen: %1").arg(logText()));
            process_.waitForReadyRead(100);
        }
        const QByteArray line = process_.readLine().trimmed();
        port_ = quint16(line.mid(line.lastIndexOf(':') + 1).toUInt());
        if (!line.startsWith("listening on ") || port_ == 0)
            broken(QStringLiteral("dravion-sim said '%1'").arg(QString::fromUtf8(line)));
    }
    ~SimulatorProgram()
    {
        process_.write("quit\n");
        if (!process_.waitForFinished(10'000)) {
            process_.kill();
            process_.waitForFinished(10'000);
        }
    }

    quint16 port() const { return port_; }
    void pin(int cpu) { pinProcess(process_.processId(), cpu); }
    qint64 resident() const
    {
        QFile statm(QStringLiteral("/proc/%1/statm").arg(process_.processId()));
        if (!statm.open(QIODevice::ReadOnly))
            return 0;
        return statm.readAll().simplified().split(' ').value(1).toLongLong() *
               sysconf(_SC_PAGESIZE);
    }
    // User and system time, in nanoseconds.
    qint64 cpu() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(process_.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray all = stat.readAll();
        // The fields after the program's name, which is in parentheses.
        const QList<QByteArray> fields = all.mid(all.lastIndexOf(')') + 2).split(' ');
        const qint64 ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
        return ticks * 1'000'000'000 / sysconf(_SC_CLK_TCK);
    }
    qint64 logLines() const
    {
        QFile log(log_.filePath(QStringLiteral("log")));
        if (!log.open(QIODevice::ReadOnly))
            return 0;
        return log.readAll().count('\n');
    }
    // The log's last `bytes`, or all of it.
    QString logText(qsizetype bytes = 500) const
    {
        QFile log(log_.filePath(QStringLiteral("log")));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        const QByteArray all = log.readAll();
        return QString::fromUtf8(bytes < 0 ? all : all.right(bytes));
    }

private:
    QTemporaryDir log_;
    QProcess process_;
    quint16 port_ = 0;
};

bool waitFor(int fd, short events, qint64 deadline)
{
    pollfd p{fd, events, 0};
    const qint64 left = (deadline - nowNs()) / msNs;
    return left > 0 && ::poll(&p, 1, int(left)) == 1;
}

// Writes all of the bytes, unless `stop` comes first.
bool sendAll(int fd, QByteArrayView bytes, const std::atomic<bool>& stop)
{
    while (!bytes.isEmpty() && !stop) {
        const ssize_t sent =
            ::send(fd, bytes.data(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            bytes = bytes.sliced(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitFor(fd, POLLOUT, nowNs() + 50 * msNs);
        } else if (sent < 0 && errno != EINTR) {
            return false;
        }
    }
    return bytes.isEmpty();
}

// Reads until `count` bytes have come; the time of the first and of the last, or 0 for none.
struct Received
{
    qint64 first = 0;
    qint64 last = 0;
    qsizetype bytes = 0;
};
Received receive(int fd, qsizetype count, qint64 deadline)
{
    Received r;
    static thread_local QByteArray buffer(MiB, Qt::Uninitialized);
    while (r.bytes < count && waitFor(fd, POLLIN, deadline)) {
        const ssize_t got = ::recv(fd, buffer.data(), size_t(buffer.size()), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (got < 0)
            continue;
        r.last = nowNs();
        if (r.first == 0)
            r.first = r.last;
        r.bytes += got;
    }
    return r;
}

// Another client: connects, asks for the buffer, and takes the whole answer. The milliseconds
// from connecting to the first byte of the answer; -1 for no answer within the time.
double probe(quint16 port, qsizetype answerBytes, qint64 timeoutMs)
{
    const qint64 start = nowNs();
    const int fd = connectTo(port);
    const std::atomic<bool> never{false};
    sendAll(fd, getBuffer, never);
    const Received r = receive(fd, answerBytes, start + timeoutMs * msNs);
    ::close(fd);
    return r.bytes == answerBytes ? double(r.first - start) / msNs : -1;
}

// Runs the attack in a thread of its own until it ends or is stopped.
class AttackThread
{
public:
    explicit AttackThread(std::function<void(const std::atomic<bool>& stop)> attack)
        : thread_([this, attack = std::move(attack)] {
              attack(stop_);
              done_ = true;
          })
    {
    }
    ~AttackThread() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool done() const { return done_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct Watch
{
    const SimulatorProgram& program;
    qint64 residentBefore = 0;
    qint64 residentMost = 0;
    double worstMs = 0;
    bool unanswered = false;

    explicit Watch(const SimulatorProgram& p)
        : program(p), residentBefore(p.resident()), residentMost(residentBefore)
    {
    }
    void sample() { residentMost = std::max(residentMost, program.resident()); }
    // Probes the reader again and again until `done` holds or the time is up.
    void probeWhile(qsizetype answerBytes, qint64 forMs, const std::function<bool()>& done = {})
    {
        const qint64 end = nowNs() + forMs * msNs;
        do {
            const double ms = probe(program.port(), answerBytes, 10'000);
            if (ms < 0)
                unanswered = true;
            worstMs = std::max(worstMs, ms);
            sample();
            QCoreApplication::processEvents();
        } while (nowNs() < end && !(done && done()));
    }
};

AttackFigures figures(const QString& name, const Watch& watch, const SimulatorProgram& program)
{
    AttackFigures f;
    f.attack = name;
    f.residentBeforeMiB = double(watch.residentBefore) / MiB;
    f.residentMostMiB = double(watch.residentMost) / MiB;
    f.worstAnswerMs = watch.unanswered ? -1 : watch.worstMs;
    f.logLines = program.logLines();
    return f;
}

// After the attacker has gone: how far the resident set came back down.
void settle(AttackFigures& f, const SimulatorProgram& program)
{
    const qint64 until = nowNs() + 1500 * msNs;
    while (nowNs() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    f.residentAfterMiB = double(program.resident()) / MiB;
}

AttackFigures unreadGetBuffers(qsizetype buffered, int requests, qint64 forMs)
{
    SimulatorProgram program({QStringLiteral("--prefill"), QString::number(buffered),
                              QStringLiteral("--buffer-limit"), QString::number(buffered)});
    Watch watch(program);
    {
        AttackThread attacker([&](const std::atomic<bool>& stop) {
            // The socket takes little and is never read from.
            const int fd = connectTo(program.port());
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sendAll(fd, getBuffer.repeated(requests), stop);
            while (!stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(fd);
        });
        watch.probeWhile(buffered * TagEventRecord::size, forMs);
    }
    AttackFigures f = figures(QStringLiteral("%1 unread get buffers of %2 events")
                                  .arg(QLocale(QLocale::English).toString(requests),
                                       QLocale(QLocale::English).toString(qint64(buffered))),
                              watch, program);
    settle(f, program);
    return f;
}

AttackFigures unknownRecords(qsizetype mebibytes)
{
    SimulatorProgram program(smallBuffer);
    Watch watch(program);
    qint64 took = 0;
    {
        AttackThread attacker([&](const std::atomic<bool>& stop) {
            const int fd = connectTo(program.port());
            const QByteArray block = QByteArray::fromHex("00000000 9909 0800").repeated(MiB / 8);
            const qint64 start = nowNs();
            for (qsizetype i = 0; i < mebibytes && !stop; ++i)
                if (!sendAll(fd, block, stop))
                    break;
            // Its answer says the reader has taken everything before it.
            sendAll(fd, getBuffer, stop);
            const Received r = receive(fd, smallAnswer, nowNs() + 600'000 * msNs);
            took = r.last - start;
            ::close(fd);
        });
        watch.probeWhile(smallAnswer, 600'000, [&] { return attacker.done(); });
    }
    AttackFigures f =
        figures(QStringLiteral("%1 MiB of unknown 8-byte records").arg(mebibytes), watch, program);
    f.attackSeconds = double(took) / 1e9;
    settle(f, program);
    return f;
}

AttackFigures parallelConnections(int count, qint64 forMs)
{
    SimulatorProgram program(smallBuffer, rlim_t(count + 64));
    Watch watch(program);
    {
        AttackThread attacker([&](const std::atomic<bool>& stop) {
            std::vector<int> fds;
            for (int i = 0; i < count && !stop; ++i)
                fds.push_back(connectTo(program.port(), false));
            while (!stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (const int fd : fds)
                ::close(fd);
        });
        watch.probeWhile(smallAnswer, forMs);
    }
    AttackFigures f = figures(
        QStringLiteral("%1 parallel connections").arg(QLocale(QLocale::English).toString(count)),
        watch, program);
    settle(f, program);
    return f;
}

// 400 connections at a limit of 256 descriptors. The client served meanwhile connected before.
AttackFigures outOfDescriptors(qint64 forMs)
{
    SimulatorProgram program(smallBuffer, 256);
    Watch watch(program);
    AttackFigures f;
    const int served = connectTo(program.port());
    const std::atomic<bool> never{false};
    {
        std::vector<int> fds;
        for (int i = 0; i < 400; ++i)
            fds.push_back(connectTo(program.port(), false));
        // Until the reader has taken all it can.
        const qint64 settled = nowNs() + 1000 * msNs;
        while (nowNs() < settled)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // Its CPU time while it only waits for descriptors...
        const qint64 cpuBefore = program.cpu();
        const qint64 quietStart = nowNs();
        const qint64 quietEnd = quietStart + forMs * msNs;
        while (nowNs() < quietEnd) {
            watch.sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        f.cpuPercent = 100.0 * double(program.cpu() - cpuBefore) / double(nowNs() - quietStart);
        // ...and how the client connected before is served meanwhile.
        const qint64 end = nowNs() + forMs * msNs;
        while (nowNs() < end) {
            const qint64 asked = nowNs();
            sendAll(served, getBuffer, never);
            const Received r = receive(served, smallAnswer, asked + 10'000 * msNs);
            if (r.bytes != smallAnswer)
                watch.unanswered = true;
            watch.worstMs = std::max(watch.worstMs, double(r.first - asked) / msNs);
            watch.sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double cpu = f.cpuPercent;
        f = figures(QStringLiteral("400 connections at 256 descriptors"), watch, program);
        f.cpuPercent = cpu;
        if (!program.logText(-1).contains(u"cannot accept a client"))
            broken(QStringLiteral("the simulator did not run out of descriptors"));
        const qint64 freed = nowNs();
        for (const int fd : fds)
            ::close(fd);
        // A new client is accepted and answered once descriptors are free.
        double ms = -1;
        while (ms < 0 && nowNs() - freed < 10'000 * msNs)
            ms = probe(program.port(), smallAnswer, 2'000);
        f.resumeMs = ms < 0 ? -1 : double(nowNs() - freed) / msNs;
    }
    ::close(served);
    settle(f, program);
    return f;
}

// Connects (and asks, if there is a request) and takes `bytes`: records per second from before
// the connection to the last byte.
double receiveRate(quint16 port, const QByteArray& request, qsizetype bytes)
{
    const qint64 start = nowNs();
    const int fd = connectTo(port);
    const std::atomic<bool> never{false};
    sendAll(fd, request, never);
    const Received r = receive(fd, bytes, start + 600'000 * msNs);
    ::close(fd);
    if (r.bytes != bytes)
        broken(QStringLiteral("the client got %1 of %2 bytes").arg(r.bytes).arg(bytes));
    return double(bytes / TagEventRecord::size) * 1e9 / double(r.last - start);
}

} // namespace

SimulatorFigures measureSimulator(qsizetype records, bool quick)
{
    // The clients of the parallel connections are this program's descriptors.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096) {
        limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    SimulatorFigures figures;
    const qint64 forMs = quick ? 300 : 2000;
    figures.attacks << unreadGetBuffers(1000, 40'000, forMs);
    figures.attacks << unreadGetBuffers(records, 20, forMs);
    figures.attacks << unknownRecords(quick ? 20 : 200);
    figures.attacks << parallelConnections(1000, forMs);
    figures.attacks << outOfDescriptors(forMs);

    // The whole buffer as one get-buffer answer, and a capture of it played back as fast as the
    // client takes it, cut into the chunks a client reading 64 KiB at a time would record.
    const QByteArray events = benchRecords(0, records, CMD_GET_BUFFER);
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("buffer.dravcap"));
    {
        QFile file(capture);
        if (!file.open(QIODevice::WriteOnly))
            broken(QStringLiteral("%1: %2").arg(capture, file.errorString()));
        CaptureWriter writer(&file);
        writer.writeHeader();
        for (qsizetype at = 0; at < events.size(); at += 64 * 1024)
            writer.writeChunk(quint64(at / 1024),
                              QByteArrayView(events).sliced(at).first(
                                  std::min<qsizetype>(64 * 1024, events.size() - at)));
    }
    // The same session as tcpdump would have captured it: a pcap of TCP segments of up to 64 KiB.
    const QString packets = dir.filePath(QStringLiteral("buffer.pcap"));
    {
        PcapWriter writer({0x7F000001, 40000}, {0x7F000001, DEFAULT_PORT});
        if (!writer.open(packets) || !writer.connect(1'000'000))
            broken(QStringLiteral("%1: %2").arg(packets, writer.errorString()));
        for (qsizetype at = 0; at < events.size(); at += 64 * 1024)
            writer.send(PcapWriter::Side::Reader, 1'000'000 + at / 1024,
                        QByteArrayView(events).sliced(at).first(
                            std::min<qsizetype>(64 * 1024, events.size() - at)));
        if (!writer.close(PcapWriter::Side::Client, 1'000'000 + events.size() / 1024 + 1))
            broken(QStringLiteral("%1: %2").arg(packets, writer.errorString()));
    }
    // Each one several times, in turn, and the median of each: one run is at the mercy of the
    // machine's other work.
    SimulatorProgram answering({QStringLiteral("--prefill"), QString::number(records),
                                QStringLiteral("--buffer-limit"), QString::number(records)});
    SimulatorProgram replaying({QStringLiteral("--replay"), capture,
                                QStringLiteral("--replay-speed"), QStringLiteral("max")});
    // Both readers on one processor (they serve in turn, never at once), the client on another:
    // neither reader gets a nearer place to the client than the other.
    const Placement where = placement();
    SimulatorProgram replayingPackets({QStringLiteral("--replay"), packets,
                                       QStringLiteral("--replay-speed"), QStringLiteral("max")});
    answering.pin(where.sender);
    replaying.pin(where.sender);
    replayingPackets.pin(where.sender);
    const ThreadPin client(where.receiver);
    QList<double> answered;
    QList<double> replayed;
    QList<double> replayedPackets;
    for (int run = 0; run < replayRuns; ++run) {
        // Each first in turn.
        if (run % 2 == 0)
            answered << receiveRate(answering.port(), getBuffer, events.size());
        replayed << receiveRate(replaying.port(), {}, events.size());
        replayedPackets << receiveRate(replayingPackets.port(), {}, events.size());
        if (run % 2 != 0)
            answered << receiveRate(answering.port(), getBuffer, events.size());
    }
    // The two send the same bytes the same way, so their medians differ by chance as often one
    // way as the other; the ratios of the runs side by side say whether the replay is slower
    // beyond that chance.
    QList<double> ratios;
    for (int run = 0; run < replayRuns; ++run)
        ratios << replayed[run] / answered[run];
    std::sort(ratios.begin(), ratios.end());
    const qsizetype n = ratios.size();
    // Ranks j and n + 1 - j (1-based) hold the median between them with 95 % confidence.
    const auto j = qsizetype(std::floor((double(n) - 1.96 * std::sqrt(double(n))) / 2));
    figures.ratioMedian = ratios[n / 2];
    figures.ratioLow = ratios[std::max<qsizetype>(j - 1, 0)];
    figures.ratioHigh = ratios[std::min(n - j, n - 1)];
    figures.getBufferRate = median(answered);
    figures.replayRate = median(replayed);

    QList<double> packetRatios;
    for (int run = 0; run < replayRuns; ++run)
        packetRatios << replayedPackets[run] / answered[run];
    std::sort(packetRatios.begin(), packetRatios.end());
    const double packetHigh = packetRatios[std::min(n - j, n - 1)];
    figures.rows << SimulatorFigures::Row{
        QStringLiteral("simulator: the same records as a pcap capture replayed (median of %1)")
            .arg(replayRuns),
        QLocale(QLocale::English).toString(median(replayedPackets), 'f', 0) +
            QStringLiteral(" records/s"),
        QString(), true};
    figures.rows << SimulatorFigures::Row{
        QStringLiteral("simulator: pcap replay / \"get buffer\", runs side by side (median, 95 % "
                       "interval)"),
        QStringLiteral("%1 (%2 to %3)")
            .arg(packetRatios[n / 2], 0, 'f', 3)
            .arg(packetRatios[std::max<qsizetype>(j - 1, 0)], 0, 'f', 3)
            .arg(packetHigh, 0, 'f', 3),
        QStringLiteral(">= 1 within the interval"), packetHigh >= 1};
    return figures;
}

} // namespace bench
