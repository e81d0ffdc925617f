#pragma once

#include "protocol/capture.h"
#include "simulator/capturesource.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace dravion::sim {

class Log;
class ClientSession;

// A capture's chunks from a pipe, read in a thread of its own at most `aheadLimit` bytes ahead
// of the playback: memory stays flat however long the capture, and a pipe whose writer pauses
// never holds up the event loop.
class CaptureFeed : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype aheadLimit = 4 * 1024 * 1024;

    CaptureFeed(QString path, ReplayChoice choice, QObject* parent = nullptr);
    ~CaptureFeed() override;

    // The next chunk read, if any; pop() takes it.
    const CaptureChunk* peek();
    void pop();
    // No chunk will come any more: the capture's end, or damage (error() says what).
    bool atEnd();
    QString error();

signals:
    // A chunk has been read, or the end reached.
    void available();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Plays a capture to one session as live traffic, chunk by chunk as it was recorded: each chunk
// when its time has come (the recorded times divided by `speed`), or with speed 0 as fast as the
// client takes it. Either way chunks go out only while the client has taken what it was sent
// before (ClientSession::hasRoom()), so that a client that does not read holds the replay back.
class Playback : public QObject
{
public:
    // The chunks of the mapped capture, or else the feed's.
    Playback(std::shared_ptr<const MappedCapture> mapped, std::unique_ptr<CaptureFeed> feed,
             double speed, ClientSession& session, Log& log);

    void start();

private:
    void playSome();
    void playMapped();
    void end();
    double waitFor(quint64 microseconds) const;

    const std::shared_ptr<const MappedCapture> mapped_;
    const std::unique_ptr<CaptureFeed> feed_;
    qsizetype at_ = CAPTURE_HEADER_SIZE; // the next chunk's head in the mapping
    qsizetype releasedTo_ = 0;
    ClientSession& session_;
    Log& log_;
    const double speed_;
    qint64 sent_ = 0; // bytes of the capture sent
    bool ended_ = false;
    QElapsedTimer clock_;
    QTimer timer_;
};

} // namespace dravion::sim
