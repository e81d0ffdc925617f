#include "simulator/replay.h"

#include "simulator/clientsession.h"
#include "simulator/log.h"

#include <QMutex>
#include <QWaitCondition>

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
    QString error;
    CaptureFeed* feed = nullptr;

    // With the mutex held.
    void tell()
    {
        if (!stopped)
            QMetaObject::invokeMethod(feed, &CaptureFeed::available, Qt::QueuedConnection);
    }
};

CaptureFeed::CaptureFeed(QString path, ReplayChoice choice, qsizetype skip, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>())
{
    shared_->feed = this;
    std::thread([shared = shared_, path = std::move(path), choice, skip] {
        QString error;
        std::unique_ptr<CaptureSource> source = CaptureSource::open(path, choice, error);
        for (qsizetype i = 0; source && i < skip; ++i)
            source->next();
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
            if (shared->chunks.size() == 1)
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
    return shared_->chunks.empty() ? nullptr : &shared_->chunks.front();
}

void CaptureFeed::pop()
{
    QMutexLocker lock(&shared_->mutex);
    shared_->bytes -= shared_->chunks.front().bytes.size();
    shared_->chunks.pop_front();
    shared_->room.wakeAll();
}

bool CaptureFeed::atEnd()
{
    QMutexLocker lock(&shared_->mutex);
    return shared_->ended && shared_->chunks.empty();
}

QString CaptureFeed::error()
{
    QMutexLocker lock(&shared_->mutex);
    return shared_->error;
}

Playback::Playback(std::shared_ptr<const CaptureHead> head, std::unique_ptr<CaptureFeed> feed,
                   double speed, ClientSession& session, Log& log)
    : QObject(&session), head_(std::move(head)), feed_(std::move(feed)), session_(session),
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

// Chunks of the head that are due together go out as one write, as a fast network would deliver
// them; no client can tell how TCP cut what it reads. When the whole head is due at once it goes
// out as it is held, shared, as a get-buffer answer does; each chunk from the feed goes out as it
// was read, shared too.
void Playback::playSome()
{
    if (head_ && nextInHead_ < head_->chunks.size()) {
        const QList<CaptureHead::Mark>& chunks = head_->chunks;
        const qsizetype from = nextInHead_ == 0 ? 0 : chunks[nextInHead_ - 1].end;
        qsizetype to = from;
        while (nextInHead_ < chunks.size() && session_.hasRoom() && to - from < bytesPerTurn) {
            if (const double wait = waitFor(chunks[nextInHead_].microseconds); wait > 0) {
                timer_.start(qint64(std::ceil(std::min(wait / 1000, 3.6e6))));
                break;
            }
            to = chunks[nextInHead_++].end;
        }
        if (to > from) {
            sent_ += to - from;
            session_.send(to - from == head_->stream.size()
                              ? head_->stream
                              : head_->stream.sliced(from, to - from));
        }
        if (nextInHead_ < chunks.size()) {
            if (session_.hasRoom() && !timer_.isActive())
                timer_.start(0);
            return;
        }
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
