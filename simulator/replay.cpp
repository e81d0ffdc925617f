#include "simulator/replay.h"

#include "simulator/log.h"
#include "simulator/session.h"

#include <QFile>

#include <cmath>

namespace dravion::sim {

namespace {

// What one turn of the event loop sends at most, so that other clients are served in between.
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
    capture.file = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QBuffer buffer(&capture.file);
    buffer.open(QIODevice::ReadOnly);
    CaptureReader reader(&buffer);
    if (reader.readHeader()) {
        while (const std::optional<CaptureChunk> chunk = reader.next()) {
            ++capture.chunks;
            capture.bytes += chunk->bytes.size();
        }
    }
    if (reader.failed()) {
        error = QStringLiteral("%1: %2").arg(path, reader.errorString());
        return std::nullopt;
    }
    return capture;
}

Playback::Playback(const Capture& capture, double speed, Session& session, Log& log)
    : QObject(&session), session_(session), log_(log), speed_(speed), reader_(&buffer_)
{
    buffer_.setData(capture.file);
    buffer_.open(QIODevice::ReadOnly);
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &Playback::playSome);
    // Not from within the write that made room: that may be in the middle of a send.
    connect(
        &session, &Session::taken, this,
        [this] {
            if (!timer_.isActive() && next_)
                playSome();
        },
        Qt::QueuedConnection);
}

void Playback::start()
{
    // The file was checked whole when it was loaded.
    if (reader_.readHeader())
        next_ = reader_.next();
    clock_.start();
    playSome();
}

void Playback::playSome()
{
    qsizetype budget = bytesPerTurn;
    while (next_) {
        if (!session_.hasRoom())
            return; // taken() comes back
        if (speed_ > 0) {
            const double due = double(next_->microseconds) / speed_;
            const double now = double(clock_.nsecsElapsed()) / 1000;
            if (due > now) {
                timer_.start(qint64(std::ceil(std::min((due - now) / 1000, 3.6e6))));
                return;
            }
        }
        if (budget <= 0) {
            timer_.start(0);
            return;
        }
        budget -= next_->bytes.size();
        played_ += next_->bytes.size();
        session_.send(std::move(next_->bytes));
        next_ = reader_.next();
    }
    log_.add(session_.id(), Log::Kind::ReplayEnded, quint64(played_));
}

} // namespace dravion::sim
