#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

#include <memory>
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

    struct Mark
    {
        quint64 microseconds; // since the capture started
        qsizetype end;        // where the chunk ends in `stream`
    };
    // The bytes of every chunk one after the other, as the reader sent them.
    QByteArray stream;
    QList<Mark> chunks;
};

// Plays a capture to one session as live traffic, chunk by chunk as it was recorded: each chunk
// when its time has come (the recorded times divided by `speed`), or with speed 0 as fast as the
// client takes it. Either way chunks go out only while the client has taken what it was sent
// before (Session::hasRoom()), so that a client that does not read holds the replay back.
class Playback : public QObject
{
public:
    Playback(std::shared_ptr<const Capture> capture, double speed, Session& session, Log& log);

    void start();

private:
    void playSome();
    double waitFor(quint64 microseconds) const;

    const std::shared_ptr<const Capture> capture_;
    Session& session_;
    Log& log_;
    const double speed_;
    qsizetype next_ = 0; // the next chunk to send
    qsizetype sent_ = 0; // bytes of the stream sent
    bool ended_ = false;
    QElapsedTimer clock_;
    QTimer timer_;
};

} // namespace dravion::sim
