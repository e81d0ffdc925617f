#include "simulator/replay.h"

#include "protocol/capture.h"
#include "simulator/log.h"
#include "simulator/session.h"

#include <QFile>

#include <cmath>

namespace dravion::sim {

namespace {

// What one turn of the event loop copies at most, so that other clients are served in between.
constexpr qsizetype bytesPerTurn = 1024 * 1024;

} // namespace

std::optional<Capture> Capture::load(const QString& path, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    Capture capture;
    capture.stream.reserve(std::max<qint64>(0, file.size() - CAPTURE_HEADER_SIZE));
    CaptureReader reader(&file);
    if (reader.readHeader()) {
        while (const std::optional<CaptureChunk> chunk = reader.next()) {
            capture.stream += chunk->bytes;
            capture.chunks.append({chunk->microseconds, capture.stream.size()});
        }
    }
    if (reader.failed() || file.error() != QFileDevice::NoError) {
        error = QStringLiteral("%1: %2").arg(path, reader.failed() ? reader.errorString()
                                                                   : file.errorString());
        return std::nullopt;
    }
    capture.stream.squeeze();
    return capture;
}

Playback::Playback(std::shared_ptr<const Capture> capture, double speed, Session& session, Log& log)
    : QObject(&session), capture_(std::move(capture)), session_(session), log_(log), speed_(speed)
{
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &Playback::playSome);
    // Not from within the write that made room: that may be in the middle of a send.
    connect(
        &session, &Session::taken, this,
        [this] {
            if (!timer_.isActive() && next_ < capture_->chunks.size())
                playSome();
        },
        Qt::QueuedConnection);
}

void Playback::start()
{
    clock_.start();
    playSome();
}

// Microseconds until the chunk's time comes; 0 or less: it has come.
double Playback::waitFor(quint64 microseconds) const
{
    if (speed_ <= 0)
        return 0;
    return double(microseconds) / speed_ - double(clock_.nsecsElapsed()) / 1000;
}

// Chunks that are due together go out as one write, as a fast network would deliver them; no
// client can tell how TCP cut what it reads. When every chunk is due at once the whole stream
// goes out as it is held, shared, as a get-buffer answer does.
void Playback::playSome()
{
    const QList<Capture::Mark>& chunks = capture_->chunks;
    const QByteArray& stream = capture_->stream;
    if (sent_ == 0 && !chunks.isEmpty() && session_.hasRoom() &&
        waitFor(chunks.constLast().microseconds) <= 0) {
        next_ = chunks.size();
        sent_ = stream.size();
        session_.send(stream);
    }
    const qsizetype from = sent_;
    while (next_ < chunks.size() && session_.hasRoom()) {
        if (const double wait = waitFor(chunks[next_].microseconds); wait > 0) {
            timer_.start(qint64(std::ceil(std::min(wait / 1000, 3.6e6))));
            break;
        }
        if (sent_ - from >= bytesPerTurn) {
            timer_.start(0);
            break;
        }
        sent_ = chunks[next_++].end;
    }
    // Out of the loop without the timer set, the client has no room: taken() comes back.
    if (sent_ > from)
        session_.send(stream.sliced(from, sent_ - from));
    if (next_ == chunks.size() && !ended_) {
        ended_ = true;
        log_.add(session_.id(), Log::Kind::ReplayEnded, quint64(sent_));
    }
}

} // namespace dravion::sim
