#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdio>

class QSocketNotifier;
class QTimer;

namespace dravion::sim {

// Lines for one of the program's standard streams (the log, the script's answers), written
// without ever holding up the event loop: a pipe that nobody reads, or whose reader has gone,
// must not stop the service of every client. What cannot be written at once waits in a queue of
// at most `limit` bytes; a line that does not fit is dropped whole and counted, and the count is
// given by dropped() once the queue has been written out again (or at the end).
//
// The descriptor is switched to non-blocking writes while this exists, unless it is a terminal:
// a terminal is the shell's too, and the shell would find its own input non-blocking. (On
// Windows a pipe is, in its non-waiting mode; a console or a file is written as it is.)
// The lines are UTF-8 on every system; a Windows console, which would take bytes in its own code
// page, is given them as text.
class LineOutput : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype defaultLimit = 256 * 1024;

    LineOutput(int fd, qsizetype limit = defaultLimit, QObject* parent = nullptr);
    // Makes one last try to write what waits, without waiting, and puts the descriptor back as
    // it was.
    ~LineOutput() override;

    // Adds a line feed.
    void write(const QString& line);
    // Tries once, without waiting, to write what waits; true when nothing waits any more.
    bool flush();
    // Waits at most `ms` milliseconds for what waits to be written (at the end, when no client
    // is served any more); true when nothing waits any more.
    bool drain(int ms);

    // Gives up what waits, counting its lines as dropped.
    void abandon();

    qsizetype queuedBytes() const { return queue_.size() - written_; }
    // Lines dropped since the count was last taken, and takes it.
    qint64 takeDropped() { return std::exchange(dropped_, 0); }
    qint64 droppedLines() const { return dropped_; }
    // The reader of the pipe has gone: everything from then on is dropped.
    bool isBroken() const { return broken_; }

signals:
    // The queue has been written out after lines were dropped; `lines` were dropped.
    void recovered(qint64 lines);

private:
    void writeSome();

    const int fd_;
    const qsizetype limit_;
    int flags_ = -1; // the descriptor's own, put back at the end; -1: left as they were
    QByteArray queue_;
    qsizetype written_ = 0; // of queue_
    qint64 dropped_ = 0;
    bool broken_ = false;
#ifdef Q_OS_WIN
    // Windows tells nobody when a pipe takes more: what waits is tried again after a while.
    QTimer* notifier_;
    bool console_ = false;
#else
    QSocketNotifier* notifier_;
#endif
};

// A line written at once, waiting as long as the stream takes (the program's last words): UTF-8,
// or as text on a Windows console, as LineOutput writes them.
void writeLine(std::FILE* stream, const QString& line);

} // namespace dravion::sim
