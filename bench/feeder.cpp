/*
 * Sends ready-made records to a client over a loopback socket from a child process, which its
 * parent drives through pipes. The parent writes one command per line to the child's standard
 * input; the child builds or sends records and answers with lines on its standard output, which
 * the parent picks out by prefix. A wait drops the lines that do not match, so each command's
 * reply must be taken before the next wait. Apart from that, a single process measures how fast
 * the same records can be written, read and framed, with one thread on each side.
 */
#include "bench/feeder.h"

#include "bench/support.h"

#include "protocol/eventline.h"
#include "protocol/records.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using namespace dravion;

QByteArray benchRecord(qint64 index, quint16 cmd)
{
    // A record depends on its index and command alone, so the expected line can be worked out
    // again anywhere. Index 7 gives the arguments 1, 0xE004'0300'0000'0007, 7017 and 2 after the
    // command.
    const auto i = quint64(index);
    return TagEventRecord::make(cmd, quint8(i & 1), 0xE004'0300'0000'0000 + i, i * 1000 + 17,
                                quint8(i % 5))
        .bytes();
}

QString benchLine(qint64 index, quint16 cmd)
{
    // The bytes go through receive() first, so the expected text comes from what would travel over
    // the socket.
    TagEventRecord record;
    record.receive(benchRecord(index, cmd));
    return dravion::eventLine(record);
}

QByteArray benchRecords(qint64 first, qint64 count, quint16 cmd)
{
    QByteArray bytes;
    // Room for the whole run at once, so that tens of millions of appends do not regrow and copy
    // the buffer.
    bytes.reserve(count * TagEventRecord::length);
    for (qint64 i = first; i < first + count; ++i)
        bytes += benchRecord(i, cmd);
    return bytes;
}

namespace {

// Writes all of `bytes`; false when the peer is gone.
bool sendAll(int fd, const char* bytes, qint64 size)
{
    while (size > 0) {
        // The socket may take a part, so the loop goes on from where it stopped. MSG_NOSIGNAL
        // turns a vanished peer into an error return; the default SIGPIPE would end the process.
        const ssize_t sent = ::send(fd, bytes, std::size_t(size), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= sent;
    }
    return true;
}

void say(const char* line)
{
    std::printf("%s\n", line);
    // Standard output is a pipe here and would be buffered in blocks: without the flush the parent
    // would go on waiting for a line that was already printed.
    std::fflush(stdout);
}

} // namespace

int feedMain()
{
    quint16 port = 0;
    const int listener = listenOnLoopback(&port);
    // The port must be the first line printed, as the parent's constructor takes the first line it
    // reads for the port.
    std::printf("%u\n", unsigned(port));
    std::fflush(stdout);

    int client = -1;
    QByteArray answer;
    QByteArray fromClient;
    std::string commands;
    for (;;) {
        // Built anew each turn because `client` changes. Without a client poll() is given two
        // entries, and the third is not looked at.
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}, {client, POLLIN, 0}};
        if (::poll(fds, client >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        // The newest connection wins: the current client is closed, and its half-received command
        // is cleared so that it cannot run into the new client's first bytes.
        if (fds[1].revents & POLLIN) {
            if (client >= 0)
                ::close(client);
            client = ::accept(listener, nullptr, nullptr);
            const int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            fromClient.clear();
            // The results of this poll() belong to the old descriptor. Reading the new one on
            // their word could block, so poll again; waiting input is reported again.
            continue;
        }
        if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char bytes[4096];
            const ssize_t got = ::read(client, bytes, sizeof bytes);
            if (got <= 0) {
                ::close(client);
                client = -1;
                continue;
            }
            fromClient.append(bytes, got);
            // The tools send 8-byte commands (the benchmark gives no password).
            while (fromClient.size() >= HEAD_SIZE) {
                // Never less than a head, so each pass removes something: a length of 0 in the
                // head would otherwise leave the bytes in place and the loop would not end.
                const quint16 length =
                    std::max<quint16>(HEAD_SIZE, structLengthOf(QByteArrayView(fromClient)));
                if (fromClient.size() < length)
                    break;
                const quint16 cmd = structCmdOf(QByteArrayView(fromClient));
                fromClient.remove(0, length);
                // Other commands, and a "get buffer" with no answer prepared, are taken off the
                // buffer without a reply.
                if (cmd == CMD_GET_BUFFER && !answer.isEmpty()) {
                    sendAll(client, answer.constData(), answer.size());
                    answer = QByteArray(); // sent once; its memory goes back
                }
            }
        }
        // When the parent closes its end of the pipe, read() gives 0 and the process ends. This is
        // how the parent's destructor stops it.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char bytes[256];
            const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
            if (got <= 0)
                return 0; // the benchmark is done
            commands.append(bytes, std::size_t(got));
            std::size_t end;
            // A read may bring half a command or several; whole lines are carried out and the rest
            // waits in `commands`.
            while ((end = commands.find('\n')) != std::string::npos) {
                const std::string line = commands.substr(0, end);
                commands.erase(0, end + 1);
                long long first = 0;
                long long count = 0;
                int rate = 0;
                // sscanf() counts the converted numbers, so a line matches when both its word and
                // its numbers fit. "live 0 5 0" converts nothing here and falls through to the
                // next test.
                if (std::sscanf(line.c_str(), "answer %lld %lld", &first, &count) == 2) {
                    answer = benchRecords(first, count, CMD_GET_BUFFER);
                    say("ready");
                } else if (std::sscanf(line.c_str(), "live %lld %lld %d", &first, &count, &rate) ==
                           3) {
                    // Live events at `rate` per second (0: as fast as the socket takes them),
                    // to the client connected or the next to come; as many per write as are due.
                    // They are built before the client is started: the client's time is the
                    // client's, and the clock starts with the first event sent.
                    const QByteArray events = benchRecords(first, count, CMD_TAG_EVENT);
                    say("armed");
                    if (client < 0)
                        client = ::accept(listener, nullptr, nullptr);
                    const qint64 started = nowNs();
                    long long sent = 0;
                    while (client >= 0 && sent < count) {
                        long long due = count;
                        // The 1 added makes the first event due at time zero. At 10,000 per
                        // second, 1 ms after the start, 1'000'000 * 10'000 / 1'000'000'000 + 1 =
                        // 11 events are due.
                        if (rate > 0)
                            due = std::min<long long>(
                                count, (nowNs() - started) * rate / 1'000'000'000 + 1);
                        if (due <= sent) {
                            std::this_thread::sleep_for(std::chrono::microseconds(20));
                            continue;
                        }
                        const qsizetype size = TagEventRecord::size;
                        if (!sendAll(client, events.constData() + sent * size, (due - sent) * size))
                            break;
                        sent = due;
                    }
                    // `sent` stays below `count` when the client went away. liveDone() reads the
                    // three numbers by position, so their order is fixed.
                    std::printf("lived %lld %lld %lld\n", sent, (long long)started,
                                (long long)nowNs());
                    std::fflush(stdout);
                } else if (std::sscanf(line.c_str(), "drops %lld", &count) == 1) {
                    // Closes the client's connection `count` times, each once it stood a moment,
                    // and tells the time from each close to the next connection.
                    for (long long i = 0; i < count; ++i) {
                        if (client < 0)
                            client = ::accept(listener, nullptr, nullptr);
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        ::close(client);
                        const qint64 closed = nowNs();
                        // Blocks until the client is back. The connection taken here is the one
                        // the next pass closes, and the last one stays open.
                        client = ::accept(listener, nullptr, nullptr);
                        std::printf("dropped %lld\n", nowNs() - closed);
                        std::fflush(stdout);
                    }
                } else if (std::sscanf(line.c_str(), "trickle %lld %lld %d", &first, &count,
                                       &rate) == 3) {
                    // Each record its own write at its due time.
                    const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(rate, 1));
                    const auto start = std::chrono::steady_clock::now();
                    long long sent = 0;
                    for (; client >= 0 && sent < count; ++sent) {
                        // Due times count from the start, not from the previous write, so delays
                        // do not add up: at 1,000 per second record 500 is due 0.5 s in, and after
                        // a delay the late ones follow without sleeping.
                        std::this_thread::sleep_until(start + sent * period);
                        const QByteArray record = benchRecord(first + sent, CMD_GET_BUFFER);
                        if (!sendAll(client, record.constData(), record.size()))
                            break;
                    }
                    std::printf("trickled %lld\n", sent);
                    std::fflush(stdout);
                }
            }
        }
    }
}

FeederProcess::FeederProcess(const QString& program)
{
    // The child's error output goes straight to this process's own, apart from the replies on
    // standard output.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(program, {QStringLiteral("--feed")});
    if (!process_.waitForStarted(10'000))
        broken(QStringLiteral("the feeding reader did not start: %1").arg(process_.errorString()));
    bool ok = false;
    port_ = quint16(awaitLine({}).trimmed().toUInt(&ok));
    if (!ok || port_ == 0)
        broken(QStringLiteral("the feeding reader gave no port"));
}

FeederProcess::~FeederProcess()
{
    // Ends the child's standard input, on which feedMain() returns. A child still busy after 30
    // seconds is killed.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(30'000)) {
        process_.kill();
        process_.waitForFinished(10'000);
    }
}

QByteArray FeederProcess::awaitLine(const QByteArray& prefix)
{
    // Building an answer of fifty million records takes seconds.
    const qint64 deadline = nowNs() + 600'000'000'000;
    for (;;) {
        // Lines already buffered are searched before the state is checked, so the reply of a child
        // that has just ended is still found. The returned text keeps its newline, hence the
        // trimming in the callers.
        while (process_.canReadLine()) {
            const QByteArray line = process_.readLine();
            if (line.startsWith(prefix))
                return line.mid(prefix.size());
        }
        if (process_.state() != QProcess::Running || nowNs() > deadline)
            broken(QStringLiteral("the feeding reader stopped"));
        // Waits a second at most, so that the child's state and the deadline are looked at again
        // even when nothing arrives.
        process_.waitForReadyRead(1'000);
    }
}

void FeederProcess::prepareAnswer(qint64 first, qint64 count)
{
    process_.write(QByteArrayLiteral("answer ") + QByteArray::number(first) + ' ' +
                   QByteArray::number(count) + '\n');
    awaitLine("ready");
}

void FeederProcess::startTrickle(qint64 first, qint64 count, int rate)
{
    process_.write(QByteArrayLiteral("trickle ") + QByteArray::number(first) + ' ' +
                   QByteArray::number(count) + ' ' + QByteArray::number(rate) + '\n');
    trickling_ = true;
}

void FeederProcess::startLive(qint64 first, qint64 count, int rate)
{
    process_.write(QByteArrayLiteral("live ") + QByteArray::number(first) + ' ' +
                   QByteArray::number(count) + ' ' + QByteArray::number(rate) + '\n');
    awaitLine("armed");
}

LiveSent FeederProcess::liveDone()
{
    // A missing word reads as 0, since value() gives an empty array past the end.
    const QList<QByteArray> words = awaitLine("lived ").trimmed().split(' ');
    return {words.value(0).toLongLong(), words.value(1).toLongLong(), words.value(2).toLongLong()};
}

void FeederProcess::startDrops(int count)
{
    process_.write(QByteArrayLiteral("drops ") + QByteArray::number(count) + '\n');
    // No reply is awaited here, so the command is pushed out now and does not sit in QProcess's
    // buffer.
    process_.waitForBytesWritten(10'000);
}

qint64 FeederProcess::nextDrop()
{
    return awaitLine("dropped ").trimmed().toLongLong();
}

bool FeederProcess::trickleDone()
{
    if (!trickling_)
        return true;
    // A timeout of 0 takes in what has arrived without blocking, so the caller can keep its own
    // loop running between calls.
    process_.waitForReadyRead(0);
    while (process_.canReadLine()) {
        if (process_.readLine().startsWith("trickled")) {
            trickling_ = false;
            return true;
        }
    }
    if (process_.state() != QProcess::Running)
        broken(QStringLiteral("the feeding reader stopped"));
    return false;
}

namespace {

// Blocks of fresh memory, each mapped on its own and aligned to its size (one huge page where the
// system gives them on request), written to only by the copies.
class KeptRecords
{
public:
    static constexpr std::size_t blockBytes = std::size_t(2) << 20;

    KeptRecords() = default;
    KeptRecords(const KeptRecords&) = delete;
    KeptRecords& operator=(const KeptRecords&) = delete;
    ~KeptRecords()
    {
        for (char* block : blocks_)
            ::munmap(block, blockBytes);
    }

    void keep(const char* record, std::size_t length)
    {
        // A record is not split: when the rest of a block is too short it stays unused. The
        // starting value of `used_` sends the first record here too, before blocks_.back() is
        // touched.
        if (blockBytes - used_ < length)
            newBlock();
        std::memcpy(blocks_.back() + used_, record, length);
        used_ += length;
    }

private:
    void newBlock()
    {
        constexpr std::size_t twice = 2 * blockBytes;
        void* area =
            ::mmap(nullptr, twice, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED)
            broken(QStringLiteral("no memory for the kept records"));
        const auto start = reinterpret_cast<std::uintptr_t>(area);
        // mmap() aligns to pages only, but twice the size must contain one aligned block. A start
        // of 0x123000 rounds up to 0x200000; 0xDD000 bytes are then unmapped before the block and
        // 0x123000 after it.
        const std::uintptr_t aligned = (start + blockBytes - 1) & ~std::uintptr_t(blockBytes - 1);
        if (aligned > start)
            ::munmap(area, aligned - start);
        if (start + twice > aligned + blockBytes)
            ::munmap(reinterpret_cast<void*>(aligned + blockBytes),
                     start + twice - aligned - blockBytes);
        ::madvise(reinterpret_cast<void*>(aligned), blockBytes, MADV_HUGEPAGE);
        blocks_.push_back(reinterpret_cast<char*>(aligned));
        used_ = 0;
    }

    std::vector<char*> blocks_;
    std::size_t used_ = blockBytes; // the first record takes a block
};

} // namespace

double measureTrueLimit(qint64 records, Keeping keeping)
{
    const QByteArray bytes = benchRecords(0, records, CMD_GET_BUFFER);
    quint16 port = 0;
    const int listener = listenOnLoopback(&port);
    // The kernel completes the connection while it waits in the listener's queue, so one thread
    // can connect first and accept afterwards.
    const int receiver = connectTo(port);
    const int sender = ::accept(listener, nullptr, nullptr);
    ::close(listener);

    KeptRecords kept;
    const bool keep = keeping == Keeping::EveryRecord;
    const qint64 started = nowNs();
    // The sender needs a thread of its own: the socket's buffers fill up, and send() then blocks
    // until the receiver reads.
    std::thread sending([&] { sendAll(sender, bytes.constData(), bytes.size()); });
    // Reads and frames: each record's length from its head, the bytes of a record cut by a
    // read kept for the next.
    std::vector<char> buffer(std::size_t(1) << 20);
    std::size_t held = 0;
    qint64 framed = 0;
    bool screenedOut = false;
    while (framed < records && !screenedOut) {
        // Appends after the `held` bytes of a cut record. A record's length is 16 bits, so a
        // partial one leaves plenty of the 1 MiB buffer free.
        const ssize_t got = ::recv(receiver, buffer.data() + held, buffer.size() - held, 0);
        if (got <= 0)
            break;
        held += std::size_t(got);
        std::size_t at = 0;
        while (held - at >= std::size_t(HEAD_SIZE)) {
            const QByteArrayView head(buffer.data() + at, HEAD_SIZE);
            if (structInitOf(head) != 0) {
                screenedOut = true;
                break;
            }
            const std::size_t length = std::max<quint16>(HEAD_SIZE, structLengthOf(head));
            if (held - at < length)
                break;
            if (keep)
                kept.keep(head.data(), length);
            at += length;
            ++framed;
        }
        // Moves the cut record to the front, where the next read continues it; the two ranges may
        // overlap, hence memmove().
        std::memmove(buffer.data(), buffer.data() + at, held - at);
        held -= at;
    }
    // Taken before the join and the closes, so that winding down is not in the figure.
    const qint64 finished = nowNs();
    sending.join();
    ::close(sender);
    ::close(receiver);
    if (framed != records)
        broken(
            QStringLiteral("the framing receiver got %1 of %2 records").arg(framed).arg(records));
    return double(records) * 1e9 / double(finished - started);
}

} // namespace bench
