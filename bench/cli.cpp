#include "bench/cli.h"

#include "bench/feeder.h"
#include "bench/support.h"

#include "cli/invocation.h"
#include "protocol/records.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

extern char** environ;

namespace bench {

namespace {

struct ProcessFigures
{
    double seconds = 0;
    qint64 maxResidentBytes = 0;
    qint64 startNs = 0; // nowNs() just before the start
    qint64 endNs = 0;   // nowNs() once its end was seen
};

// The high-water mark of the process's resident set (VmHWM), in bytes; 0 once it has ended.
qint64 peakResident(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

// Starts the program, its standard output to /dev/null and its standard error to the file.
pid_t spawnClient(const QString& program, const QStringList& arguments, const QString& errorFile)
{
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    const QByteArray errorName = QFile::encodeName(errorFile);
    posix_spawn_file_actions_addopen(&files, 2, errorName.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0)
        broken(QStringLiteral("%1 did not start: %2")
                   .arg(program, QString::fromLocal8Bit(strerror(spawned))));
    return pid;
}

// Runs the program to its end, its standard output to /dev/null, and takes its time from start
// to end and its largest resident set. The peak is read from the process itself, every half
// millisecond until it ends: the maximum wait4() reports would count the memory of this program,
// which the child shares until its exec.
ProcessFigures runMeasured(const QString& program, const QStringList& arguments,
                           const QString& errorFile)
{
    const qint64 started = nowNs();
    const pid_t pid = spawnClient(program, arguments, errorFile);
    int status = 0;
    qint64 peak = 0;
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            break;
        if (ended < 0 && errno != EINTR)
            broken(QStringLiteral("waiting for %1 failed").arg(program));
        peak = std::max(peak, peakResident(pid));
        const timespec pause{0, 500'000};
        nanosleep(&pause, nullptr);
    }
    const qint64 ended = nowNs();

    QFile errors(errorFile);
    const QString said = errors.open(QIODevice::ReadOnly)
                             ? QString::fromUtf8(errors.readAll()).trimmed()
                             : QString();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        broken(QStringLiteral("dravion %1 ended with %2%3")
                   .arg(arguments.join(u' '))
                   .arg(WIFEXITED(status) ? QStringLiteral("exit code %1").arg(WEXITSTATUS(status))
                                          : QStringLiteral("signal %1").arg(WTERMSIG(status)))
                   .arg(said.isEmpty() ? QString() : QStringLiteral(": ") + said));
    if (!said.isEmpty())
        broken(QStringLiteral("dravion %1 said: %2").arg(arguments.join(u' '), said));
    return {double(ended - started) / 1e9, peak, started, ended};
}

// The capture (a packet capture of Ethernet frames) holds the whole answer: `records` records
// of 25 bytes in the TCP segments from the reader's port.
void checkCapture(const QString& name, qsizetype records, quint16 readerPort)
{
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* capture = pcap_open_offline(QFile::encodeName(name).constData(), error);
    if (!capture)
        broken(QStringLiteral("the capture %1 cannot be read: %2")
                   .arg(name, QString::fromLocal8Bit(error)));
    qint64 bytes = 0;
    pcap_pkthdr* header = nullptr;
    const uchar* frame = nullptr;
    int got = 0;
    while ((got = pcap_next_ex(capture, &header, &frame)) == 1) {
        constexpr bpf_u_int32 ethernet = 14;
        const uchar* ip = frame + ethernet;
        const bpf_u_int32 ipHead = (ip[0] & 0x0Fu) * 4;
        const uchar* tcp = ip + ipHead;
        const bpf_u_int32 tcpHead = (tcp[12] >> 4) * 4u;
        const bpf_u_int32 ipLength = bpf_u_int32(ip[2] << 8 | ip[3]);
        if (header->caplen != ethernet + ipLength || ip[9] != 6)
            broken(QStringLiteral("the capture holds a packet that is not a whole TCP segment"));
        if (quint16(tcp[0] << 8 | tcp[1]) == readerPort)
            bytes += ipLength - ipHead - tcpHead;
    }
    const QString damage =
        got == PCAP_ERROR ? QString::fromLocal8Bit(pcap_geterr(capture)) : QString();
    pcap_close(capture);
    if (!damage.isEmpty())
        broken(QStringLiteral("the capture is damaged: %1").arg(damage));
    if (bytes < qint64(records) * dravion::TagEventRecord::size)
        broken(QStringLiteral("the capture holds %1 bytes, not the %2 of %3 records")
                   .arg(bytes)
                   .arg(qint64(records) * dravion::TagEventRecord::size)
                   .arg(records));
}

struct LiveFigures
{
    double sentPerSecond = 0;   // what the feeder managed, its first event to its last
    double clientPerSecond = 0; // records over the client's run, start to exit
    // From the start to the first event sent, which the feeder sends as soon as the client has
    // connected: the process's start, its libraries, the connection.
    double startSeconds = 0;
    double keptPerSecond = 0; // records from the first event sent to the client's exit
    double lagSeconds = 0;    // from the last event sent to the client's exit
};

// `dravion events --format jsonl --count N` to /dev/null while the reader sends N live events at
// `rate` per second (0: as fast as the socket takes them). The events are ready before the client
// starts. All times are on CLOCK_MONOTONIC, which the feeder's process shares.
LiveFigures measureLive(FeederProcess& reader, qsizetype records, int rate, const QString& errors)
{
    reader.startLive(0, records, rate);
    const ProcessFigures client =
        runMeasured(QStringLiteral(DRAVION_CLI_PROGRAM),
                    {"--port", QString::number(reader.port()), "events", "--format", "jsonl",
                     "--count", QString::number(records)},
                    errors);
    const LiveSent sent = reader.liveDone();
    if (sent.records != records)
        broken(
            QStringLiteral("the reader sent %1 of %2 live events").arg(sent.records).arg(records));
    LiveFigures figures;
    figures.sentPerSecond =
        double(sent.records) * 1e9 / double(std::max<qint64>(sent.lastNs - sent.firstNs, 1));
    figures.clientPerSecond = double(records) / client.seconds;
    figures.startSeconds = double(sent.firstNs - client.startNs) / 1e9;
    figures.keptPerSecond =
        double(records) * 1e9 / double(std::max<qint64>(client.endNs - sent.firstNs, 1));
    figures.lagSeconds = double(client.endNs - sent.lastNs) / 1e9;
    return figures;
}

struct ReconnectFigures
{
    double returnSeconds = 0; // from the reader's close to the client's next connection, mean
    double pauseSeconds = 0;  // the pause the client said it waits, mean
    int drops = 0;
};

// `dravion events --reconnect` through `drops` closes by the reader.
ReconnectFigures measureReconnect(FeederProcess& reader, int drops, const QString& errors)
{
    const pid_t pid = spawnClient(
        QStringLiteral(DRAVION_CLI_PROGRAM),
        {"--port", QString::number(reader.port()), "events", "--format", "jsonl", "--reconnect"},
        errors);
    reader.startDrops(drops);
    double returns = 0;
    for (int i = 0; i < drops; ++i)
        returns += double(reader.nextDrop()) / 1e9;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    QFile said(errors);
    if (!said.open(QIODevice::ReadOnly))
        broken(QStringLiteral("the client's notes cannot be read"));
    const QRegularExpression pause(QStringLiteral("connecting again in ([0-9.]+) s"));
    double pauses = 0;
    int counted = 0;
    for (QRegularExpressionMatchIterator it = pause.globalMatch(QString::fromUtf8(said.readAll()));
         it.hasNext();) {
        pauses += it.next().captured(1).toDouble();
        ++counted;
    }
    if (counted != drops)
        broken(QStringLiteral("the client told %1 pauses for %2 drops").arg(counted).arg(drops));
    return {returns / drops, pauses / drops, drops};
}

struct CommandFigures
{
    ProcessFigures buffer;     // ended by the count of records
    ProcessFigures bufferIdle; // ended by the quiet after the answer
    ProcessFigures capture;
};

// The run of median time, with the largest resident set of them all.
ProcessFigures median(std::vector<ProcessFigures> all)
{
    std::sort(all.begin(), all.end(), [](const ProcessFigures& a, const ProcessFigures& b) {
        return a.seconds < b.seconds;
    });
    ProcessFigures middle = all[all.size() / 2];
    for (const ProcessFigures& f : all)
        middle.maxResidentBytes = std::max(middle.maxResidentBytes, f.maxResidentBytes);
    return middle;
}

// Each command `runs` times in turn and the median of each. With `limits`, the true limit is
// measured before each turn as well: the machine's speed drifts over a long benchmark (on a
// virtual one by a third between minutes), so the client's share is of the limit taken beside it.
CommandFigures measureAt(const QString& benchProgram, qsizetype records, int runs,
                         const QTemporaryDir& dir, QList<double>* limits)
{
    // The reader sends a ready-made answer, built before each run, as the event tool's reader
    // does: the client's time is the client's.
    FeederProcess reader(benchProgram);
    const QStringList port = {QStringLiteral("--port"), QString::number(reader.port())};
    const QString dravion = QStringLiteral(DRAVION_CLI_PROGRAM);
    const QString errors = dir.filePath(QStringLiteral("errors"));
    const QStringList bufferGet = port + QStringList{"buffer", "get", "--format", "line"};
    const QString capture = dir.filePath(QStringLiteral("reader.pcap"));
    std::vector<ProcessFigures> buffer;
    std::vector<ProcessFigures> captured;
    for (int run = 0; run < runs; ++run) {
        if (limits)
            limits->append(measureTrueLimit(records));
        reader.prepareAnswer(0, records);
        buffer.push_back(runMeasured(
            dravion, bufferGet + QStringList{"--count", QString::number(records)}, errors));
        reader.prepareAnswer(0, records);
        captured.push_back(runMeasured(dravion,
                                       port + QStringList{"capture", capture, "--get-buffer",
                                                          "--count", QString::number(records)},
                                       errors));
        checkCapture(capture, records, reader.port());
        QFile::remove(capture);
    }
    CommandFigures figures;
    figures.buffer = median(buffer);
    figures.capture = median(captured);
    reader.prepareAnswer(0, records);
    figures.bufferIdle = runMeasured(dravion, bufferGet, errors);
    return figures;
}

QString number(double value, int decimals = 0)
{
    return QLocale(QLocale::English).toString(value, 'f', decimals);
}

} // namespace

QList<CliRow> measureCli(const QString& benchProgram, qsizetype records)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        broken(QStringLiteral("no scratch directory: %1").arg(dir.errorString()));
    const qsizetype more = 5 * records;
    // Median of three where a run takes well under a second.
    QList<double> limits;
    const CommandFigures at = measureAt(benchProgram, records, 3, dir, &limits);
    const CommandFigures atMore = measureAt(benchProgram, more, 1, dir, nullptr);
    const std::optional<double> limit = median(limits);

    const QString count = number(double(records));
    const QString moreCount = number(double(more));
    QList<CliRow> rows;
    rows.append({QStringLiteral("limit, measured before each of the client's runs (median of %1)")
                     .arg(limits.size()),
                 number(*limit) + QStringLiteral(" records/s"), QString(), std::nullopt});
    const auto rate = [&](const char* what, const char* where, const ProcessFigures& f,
                          std::optional<double> share) {
        const double perSecond = double(records) / f.seconds;
        const QString target =
            share ? QStringLiteral(">= %1 % of the limit").arg(number(*share * 100)) : QString();
        rows.append(
            {QStringLiteral("dravion %1: %2 records%3")
                 .arg(QLatin1StringView(what), count, QLatin1StringView(where)),
             number(perSecond) + QStringLiteral(" records/s"), target,
             limit && share ? std::optional<bool>(perSecond >= *share * *limit) : std::nullopt});
        if (limit)
            rows.append(
                {QStringLiteral("dravion %1: share of the limit").arg(QLatin1StringView(what)),
                 number(100 * perSecond / *limit, 1) + QStringLiteral(" %"), QString(),
                 std::nullopt});
    };
    const auto memory = [&](const char* what, const ProcessFigures& small,
                            const ProcessFigures& large) {
        const auto mib = [](qint64 bytes) {
            return number(double(bytes) / 1024 / 1024, 1) + QStringLiteral(" MiB");
        };
        rows.append({QStringLiteral("dravion %1: resident max, %2 records")
                         .arg(QLatin1StringView(what), count),
                     mib(small.maxResidentBytes), QString(), std::nullopt});
        const double ratio = double(large.maxResidentBytes) / double(small.maxResidentBytes);
        rows.append({QStringLiteral("dravion %1: resident max, %2 records")
                         .arg(QLatin1StringView(what), moreCount),
                     mib(large.maxResidentBytes) + QStringLiteral(" (%1 x)").arg(number(ratio, 2)),
                     QStringLiteral("flat: <= 1.25 x"), ratio <= 1.25});
    };
    // The reader's answer carries no end mark. Where the caller knows the count (--count), the
    // client ends with the last record: that run is the client's own speed, start to exit. Without
    // it the end is a quiet time (--idle, 500 ms) without a record, part of that run's time.
    rate("buffer get --format line --count N", " to /dev/null", at.buffer, 0.10);
    rate("buffer get --format line", ", ended by the quiet time", at.bufferIdle, std::nullopt);
    const double quiet = double(dravion::cli::defaultIdleMs) / 1000;
    rows.append({QStringLiteral("dravion buffer get --format line: the same, less the quiet time"),
                 number(double(records) / std::max(at.bufferIdle.seconds - quiet, 1e-6)) +
                     QStringLiteral(" records/s"),
                 QString(), std::nullopt});
    rate("capture --get-buffer --count N", " to a file", at.capture, 0.30);
    memory("buffer get", at.buffer, atMore.buffer);
    memory("capture", at.capture, atMore.capture);
    rows.append(
        {QStringLiteral("dravion buffer get --format line --count N: %1 records").arg(moreCount),
         number(double(more) / atMore.buffer.seconds) + QStringLiteral(" records/s"), QString(),
         std::nullopt});
    rows.append(
        {QStringLiteral("dravion capture --get-buffer --count N: %1 records").arg(moreCount),
         number(double(more) / atMore.capture.seconds) + QStringLiteral(" records/s"), QString(),
         std::nullopt});

    // Live events: paced as a reader in a busy field would send them, and as fast as the socket
    // takes them, beside the true limit measured just before.
    {
        FeederProcess reader(benchProgram);
        const QString errors = dir.filePath(QStringLiteral("errors"));
        constexpr int paced = 1'000'000;
        const LiveFigures atPace = measureLive(reader, records, paced, errors);
        rows.append({QStringLiteral("dravion events --format jsonl: %1 live events offered at "
                                    "1,000,000/s, sent at")
                         .arg(count),
                     number(atPace.sentPerSecond) + QStringLiteral(" records/s"), QString(),
                     std::nullopt});
        // The reader's pace bounds the client's rate, so the start of its process is no part of
        // it: the start is its own row, and the rate runs from the first event sent, which the
        // client can take no sooner, to its exit, which comes no sooner than the last event sent.
        rows.append({QStringLiteral("dravion events --format jsonl: the same, start to connected "
                                    "(first event sent)"),
                     number(atPace.startSeconds * 1000, 1) + QStringLiteral(" ms"), QString(),
                     std::nullopt});
        rows.append({QStringLiteral("dravion events --format jsonl: the same, to /dev/null, first "
                                    "event sent to exit"),
                     number(atPace.keptPerSecond) +
                         QStringLiteral(" records/s (%1 % of sent)")
                             .arg(number(100 * atPace.keptPerSecond / atPace.sentPerSecond, 1)),
                     QStringLiteral(">= 95 % of sent"),
                     atPace.keptPerSecond >= 0.95 * atPace.sentPerSecond});
        rows.append({QStringLiteral("dravion events --format jsonl: the same, last event sent to "
                                    "exit"),
                     number(atPace.lagSeconds * 1000, 1) + QStringLiteral(" ms"), QString(),
                     std::nullopt});
        const double liveLimit = measureTrueLimit(records);
        const LiveFigures unpaced = measureLive(reader, records, 0, errors);
        rows.append({QStringLiteral("limit, measured beside the unpaced live run"),
                     number(liveLimit) + QStringLiteral(" records/s"), QString(), std::nullopt});
        rows.append(
            {QStringLiteral("dravion events --format jsonl: %1 live events unpaced (sent at "
                            "%2/s), to /dev/null")
                 .arg(count, number(unpaced.sentPerSecond)),
             number(unpaced.clientPerSecond) +
                 QStringLiteral(" records/s (%1 % of the limit)")
                     .arg(number(100 * unpaced.clientPerSecond / liveLimit, 1)),
             QStringLiteral(">= 10 % of the limit"), unpaced.clientPerSecond >= 0.10 * liveLimit});

        const ReconnectFigures again = measureReconnect(reader, 5, errors);
        const double extra = again.returnSeconds - again.pauseSeconds;
        rows.append({QStringLiteral("dravion events --reconnect: close to return, mean of %1")
                         .arg(again.drops),
                     number(again.returnSeconds * 1000, 1) + QStringLiteral(" ms"), QString(),
                     std::nullopt});
        rows.append({QStringLiteral("dravion events --reconnect: the pause it said it waits "
                                    "(to 0.1 s), mean"),
                     number(again.pauseSeconds * 1000, 1) + QStringLiteral(" ms"), QString(),
                     std::nullopt});
        rows.append({QStringLiteral("dravion events --reconnect: return less the pause"),
                     number(extra * 1000, 1) + QStringLiteral(" ms"),
                     QStringLiteral("<= the pause"), extra <= again.pauseSeconds});
    }
    return rows;
}

} // namespace bench
