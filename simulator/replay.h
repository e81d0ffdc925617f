#pragma once

#include "protocol/capture.h"

#include <QBuffer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <optional>

namespace dravion::sim {

class Log;
class Session;

// A capture file, read and checked whole before any client is served: a damaged or truncated
// file is refused, its error naming the offset of the damage, so nothing from past the damage
// (nor before it) is ever sent.
struct Capture
{
    // Empty when the file cannot be read or is damaged; `error` says why.
    static std::optional<Capture> load(const QString& path, QString& error);

    QByteArray file;
    qsizetype chunks = 0;
    qsizetype bytes = 0;
};

// Plays a capture to one session as live traffic, chunk by chunk as it was recorded: each chunk
// when its time has come (the recorded times divided by `speed`), or with speed 0 as fast as the
// client takes it. Either way a chunk goes out only while the client has taken what it was sent
// before (Session::hasRoom()), so that a client that does not read holds the replay back.
class Playback : public QObject
{
public:
    Playback(const Capture& capture, double speed, Session& session, Log& log);

    void start();
    bool isDone() const { return !next_; }

private:
    void playSome();

    Session& session_;
    Log& log_;
    const double speed_;
    QBuffer buffer_;
    CaptureReader reader_;
    std::optional<CaptureChunk> next_;
    qsizetype played_ = 0;
    QElapsedTimer clock_;
    QTimer timer_;
};

} // namespace dravion::sim
