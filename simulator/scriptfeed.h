#pragma once

#include <QObject>
#include <QtGlobal>

#include <memory>

#ifndef Q_OS_WIN
class QSocketNotifier;
#endif

namespace dravion::sim {

class ScriptRunner;

// Feeds a script runner from a pipe, a file or a console (standard input) without blocking the
// event loop, and only while the runner wants input: while a wait holds lines, the rest of the
// script waits in the pipe and its writer is held back, so that the simulator's memory stays
// bounded however fast the script comes. At the end of the input the runner is told so.
class ScriptFeed : public QObject
{
public:
    // The most read at once, and so the most taken ahead of what the runner wants.
    static constexpr qsizetype chunk = 64 * 1024;

    // `input`: a descriptor (a HANDLE on Windows), left open.
    ScriptFeed(qintptr input, ScriptRunner& runner, QObject* parent = nullptr);
    ~ScriptFeed() override;

    // Bytes handed to the runner so far.
    qint64 bytesRead() const { return read_; }
    // The runner wants no input, and nothing is read meanwhile.
    bool isHolding() const;

private:
    void take(QByteArrayView bytes);
    void wantMore();

    ScriptRunner& runner_;
    qint64 read_ = 0;
    bool ended_ = false;
#ifdef Q_OS_WIN
    // Windows' socket notifier watches sockets only, not a console or a pipe: a thread of its own
    // reads, one piece at a time, each only once the runner has asked for more.
    struct Reader;
    std::shared_ptr<Reader> reader_;
#else
    void readSome();
    qintptr input_;
    QSocketNotifier* notifier_;
#endif
};

} // namespace dravion::sim
