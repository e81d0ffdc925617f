#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

// The benchmark's own reader: it sends ready-made records, built before they are asked for, so
// that what is measured is the tool and not the building of an answer. Plain POSIX sockets on
// 127.0.0.1; it runs in a process of its own, so that its memory and its work stay out of the
// measured process.
namespace bench {

// The records of the benchmark: record `index` of a run, with command `cmd`. Each differs from
// its neighbours in every field that varies, so a line out of place shows.
QByteArray benchRecord(qint64 index, quint16 cmd);
QString benchLine(qint64 index, quint16 cmd);
// Records first .. first + count - 1, back to back.
QByteArray benchRecords(qint64 first, qint64 count, quint16 cmd);

// What the feeder sent of the live events, and when (nowNs(), CLOCK_MONOTONIC, the same clock in
// every process of the machine).
struct LiveSent
{
    qint64 records = 0;
    qint64 firstNs = 0; // the first event's write
    qint64 lastNs = 0;  // the last write's return
};

// The parent's side: starts `program --feed` and tells it what to send.
class FeederProcess
{
public:
    explicit FeederProcess(const QString& program);
    ~FeederProcess();
    FeederProcess(const FeederProcess&) = delete;
    FeederProcess& operator=(const FeederProcess&) = delete;

    quint16 port() const { return port_; }
    // The answer to the next "get buffer": `count` records of command 0x0301 from `first`, built
    // now, in one buffer, and sent with as few writes as the socket allows.
    void prepareAnswer(qint64 first, qint64 count);
    // Starts sending `count` records of command 0x0301 from `first` to the connected client,
    // each its own write, `rate` per second; trickleDone() tells when the last went out.
    void startTrickle(qint64 first, qint64 count, int rate);
    bool trickleDone();
    // Builds `count` live events (command 0x0300) from `first` and, once they are ready, sends
    // them `rate` per second (0: as fast as the socket takes them) to the connected client or the
    // next, the first as soon as it connects; liveDone() waits for the end.
    void startLive(qint64 first, qint64 count, int rate);
    LiveSent liveDone();
    // Closes the client's connection `count` times; nextDrop() gives, for each in turn, the
    // nanoseconds from the close to the client's next connection.
    void startDrops(int count);
    qint64 nextDrop();

private:
    QByteArray awaitLine(const QByteArray& prefix);

    QProcess process_;
    quint16 port_ = 0;
    bool trickling_ = false;
};

// The child's side: serves one client at a time until its standard input ends.
int feedMain();

// What the receiver of the true limit does with each record it has framed.
enum class Keeping
{
    Nothing,
    // Copies it into memory of its own, fresh from the system, and keeps it to the end: what a
    // tool that lists every record must do at the least. The memory comes in blocks of 2 MiB,
    // mapped and aligned as the event tool's list blocks are, so that the system's cost of fresh
    // memory is in the figure as it is in the tool's.
    EveryRecord,
};
// The true limit: a sender writing `records` ready-made records and a receiver that only reads
// and frames them, in two threads of this process, over 127.0.0.1; no Qt, no window. Records
// per second from the first write to the last record framed.
double measureTrueLimit(qint64 records, Keeping keeping = Keeping::Nothing);

} // namespace bench
