#include "simulator/replay.h"

#include "simulator/clientsession.h"
#include "simulator/log.h"

#include <QMutex>
#include <QWaitCondition>
#include <QtEndian>

#include <cmath>
#include <deque>
#include <thread>

namespace dravion::sim {

namespace {

// What one turn of the event loop sends at most, so that other clients are served in between.
constexpr qsizetype bytesPerTurn = 1024 * 1024;

} // namespace

// Held by the feed and by its thread, so that whichever ends last frees it: the thread may wait
// for a pipe's writer long after the client has gone.
struct CaptureFeed::Shared
{
    QMutex mutex;
    QWaitCondition room;
    std::deque<CaptureChunk> chunks;
    qsizetype bytes = 0;
    bool ended = false;
    bool stopped = false; // the feed has gone
    // The playback found nothing to take and waits for available().
    bool wanted = true;
    QString error;
    CaptureFeed* feed = nullptr;

    // With the mutex held.
    void tell()
    {
        if (!stopped && wanted) {
            wanted = false;
            QMetaObject::invokeMethod(feed, &CaptureFeed::available, Qt::QueuedConnection);
        }
    }
};

CaptureFeed::CaptureFeed(QString path, ReplayChoice choice, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>())
{
    shared_->feed = this;
    std::thread([shared = shared_, path = std::move(path), choice] {
        QString error;
        std::unique_ptr<CaptureSource> source = CaptureSource::open(path, choice, error);
        for (;;) {
            std::optional<CaptureChunk> chunk;
            if (source) {
                chunk = source->next();
                if (!chunk)
                    error = source->error();
            }
            QMutexLocker lock(&shared->mutex);
            if (!chunk) {
                shared->ended = true;
                shared->error = error;
                shared->tell();
                return;
            }
            while (shared->bytes >= aheadLimit && !shared->stopped)
                shared->room.wait(&shared->mutex);
            if (shared->stopped)
                return;
            shared->bytes += chunk->bytes.size();
            shared->chunks.push_back(std::move(*chunk));
            shared->tell();
        }
    }).detach();
}

CaptureFeed::~CaptureFeed()
{
    QMutexLocker lock(&shared_->mutex);
    shared_->stopped = true;
    shared_->chunks.clear();
    shared_->room.wakeAll();
}

const CaptureChunk* CaptureFeed::peek()
{
    QMutexLocker lock(&shared_->mutex);
    if (shared_->chunks.empty()) {
        shared_->wanted = true;
        return nullptr;
    }
    return &shared_->chunks.front();
}

void CaptureFeed::pop()
{
    QMutexLocker lock(&shared_->mutex);
    shared_->bytes -= shared_->chunks.front().bytes.size();
    shared_->chunks.pop_front();
    // Not at every chunk: the reading thread goes on once half the room is free, so that the two
    // take turns seldom.
    if (shared_->bytes <= aheadLimit / 2)
        shared_->room.wakeAll();
}

bool CaptureFeed::atEnd()
{
    QMutexLocker lock(&shared_->mutex);
    const bool atEnd = shared_->ended && shared_->chunks.empty();
    if (!atEnd && shared_->chunks.empty())
        shared_->wanted = true;
    return atEnd;
}

QString CaptureFeed::error()
{
    QMutexLocker lock(&shared_->mutex);
    return shared_->error;
}

Playback::Playback(std::shared_ptr<const MappedCapture> mapped, std::unique_ptr<CaptureFeed> feed,
                   double speed, ClientSession& session, Log& log)
    : QObject(&session), mapped_(std::move(mapped)), feed_(std::move(feed)), session_(session),
      log_(log), speed_(speed)
{
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &Playback::playSome);
    const auto resume = [this] {
        if (!timer_.isActive() && !ended_)
            playSome();
    };
    if (feed_)
        connect(feed_.get(), &CaptureFeed::available, this, resume);
    // Not from within the write that made room: that may be in the middle of a send.
    connect(&session, &ClientSession::taken, this, resume, Qt::QueuedConnection);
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

// Each chunk goes out as it was read, or from the mapping as it lies there, shared: no copy.
void Playback::playSome()
{
    if (mapped_) {
        playMapped();
        return;
    }
    if (!feed_) {
        end();
        return;
    }
    qsizetype due = 0;
    while (session_.hasRoom()) {
        const CaptureChunk* chunk = feed_->peek();
        if (!chunk) {
            // Otherwise available() comes back once the next chunk has been read.
            if (feed_->atEnd())
                end();
            break;
        }
        if (const double wait = waitFor(chunk->microseconds); wait > 0) {
            timer_.start(qint64(std::ceil(std::min(wait / 1000, 3.6e6))));
            break;
        }
        if (due >= bytesPerTurn) {
            timer_.start(0);
            break;
        }
        due += chunk->bytes.size();
        sent_ += chunk->bytes.size();
        session_.send(chunk->bytes);
        feed_->pop();
    }
    // Out of the loop with neither the timer nor a read pending, the client has no room:
    // taken() comes back.
}

void Playback::playMapped()
{
    // Pages this far behind what was sent have been written to the socket long ago.
    constexpr qsizetype releaseBehind = 32 * 1024 * 1024;
    const char* const data = mapped_->data();
    const qsizetype size = mapped_->size();
    // Chunks due together go out as one write, as a fast network would deliver them: a chunk
    // alone goes out from the mapping as it lies there, several in one buffer.
    QByteArray due;
    qsizetype dueFrom = -1;
    qsizetype dueCount = 0;
    const auto sendDue = [&] {
        if (dueFrom >= 0 && due.isEmpty())
            // The mapping outlives every session, and with it every copy of these bytes.
            session_.send(QByteArray::fromRawData(data + dueFrom, dueCount));
        else if (!due.isEmpty())
            session_.send(due);
    };
    while (at_ + CAPTURE_CHUNK_HEAD_SIZE <= size && session_.hasRoom()) {
        const quint64 microseconds = qFromLittleEndian<quint64>(data + at_);
        const qsizetype count = qFromLittleEndian<quint32>(data + at_ + 8);
        if (const double wait = waitFor(microseconds); wait > 0) {
            timer_.start(qint64(std::ceil(std::min(wait / 1000, 3.6e6))));
            break;
        }
        if (dueCount >= bytesPerTurn) {
            timer_.start(0);
            break;
        }
        const qsizetype from = at_ + CAPTURE_CHUNK_HEAD_SIZE;
        if (dueFrom < 0) {
            dueFrom = from;
        } else {
            if (due.isEmpty()) {
                due.reserve(bytesPerTurn + count);
                due.append(data + dueFrom, dueCount);
            }
            due.append(data + from, count);
        }
        dueCount += count;
        at_ = from + count;
        sent_ += count;
    }
    sendDue();
    if (at_ - releasedTo_ > 2 * releaseBehind) {
        mapped_->release(releasedTo_, at_ - releaseBehind);
        releasedTo_ = at_ - releaseBehind;
    }
    if (at_ + CAPTURE_CHUNK_HEAD_SIZE > size)
        end();
    // Otherwise the timer is set, or the client has no room: taken() comes back.
}

void Playback::end()
{
    if (ended_)
        return;
    ended_ = true;
    const QString error = feed_ ? feed_->error() : QString();
    if (error.isEmpty())
        log_.add(session_.id(), Log::Kind::ReplayEnded, quint64(sent_));
    else
        log_.say(session_.id(),
                 QStringLiteral("%1; the replay ends there, after %2 bytes").arg(error).arg(sent_));
}

} // namespace dravion::sim
