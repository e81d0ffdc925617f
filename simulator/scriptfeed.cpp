/*
 * Moves script input from a descriptor into a ScriptRunner, one piece at a time. On Windows a
 * detached thread reads and posts each piece to the event loop; elsewhere a socket notifier
 * triggers the read there. Both paths end in take(), which passes the bytes on and then lets
 * wantMore() decide whether reading continues. An empty piece stands for the end of the input.
 */
#include "simulator/scriptfeed.h"

#include "simulator/script.h"

#ifdef Q_OS_WIN
#include <QMetaObject>

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <QSocketNotifier>

#include <unistd.h>

#include <cerrno>
#endif

namespace dravion::sim {

#ifdef Q_OS_WIN
struct ScriptFeed::Reader
{
    std::mutex mutex;
    std::condition_variable wanted;
    ScriptFeed* feed = nullptr; // none once the feed has gone
    bool more = true;           // the feed takes another piece
    // Atomic because isHolding() reads it without the mutex.
    std::atomic<bool> holding{false};
};

ScriptFeed::ScriptFeed(qintptr input, ScriptRunner& runner, QObject* parent)
    : QObject(parent), runner_(runner), reader_(std::make_shared<Reader>())
{
    reader_->feed = this;
    connect(&runner_, &ScriptRunner::inputWanted, this, &ScriptFeed::wantMore);
    // The thread may outlive the feed, blocked in a read that only the input's end or the
    // process's ends; it shares only the reader's state.
    std::thread([reader = reader_, handle = reinterpret_cast<HANDLE>(input)] {
        for (;;) {
            {
                std::unique_lock lock(reader->mutex);
                if (!reader->more && reader->feed)
                    reader->holding = true;
                reader->wanted.wait(lock, [&] { return reader->more || !reader->feed; });
                reader->holding = false;
                if (!reader->feed)
                    return;
                // One permission is good for one piece: the next read waits until wantMore()
                // grants another.
                reader->more = false;
            }
            char piece[chunk];
            DWORD count = 0;
            // The mutex is not held during the read, so a blocked read does not block the
            // destructor. A failed read and one of 0 bytes both count as the end.
            const bool more = ReadFile(handle, piece, sizeof piece, &count, nullptr) && count > 0;
            const QByteArray bytes(piece, more ? qsizetype(count) : 0);
            const std::lock_guard lock(reader->mutex);
            // The lock is held from this test until the call is posted, so the destructor cannot
            // clear the pointer in between.
            if (!reader->feed)
                return;
            QMetaObject::invokeMethod(
                reader->feed, [feed = reader->feed, bytes] { feed->take(bytes); },
                Qt::QueuedConnection);
            if (!more)
                return;
        }
    }).detach();
}

ScriptFeed::~ScriptFeed()
{
    const std::lock_guard lock(reader_->mutex);
    reader_->feed = nullptr;
    // Wakes a thread waiting for permission, which then finds no feed and returns.
    reader_->wanted.notify_all();
}

bool ScriptFeed::isHolding() const
{
    return reader_->holding;
}

void ScriptFeed::wantMore()
{
    if (ended_ || !runner_.wantsInput())
        return;
    const std::lock_guard lock(reader_->mutex);
    reader_->more = true;
    reader_->wanted.notify_all();
}
#else
ScriptFeed::ScriptFeed(qintptr input, ScriptRunner& runner, QObject* parent)
    : QObject(parent), runner_(runner), input_(input),
      notifier_(new QSocketNotifier(input, QSocketNotifier::Read, this))
{
    connect(notifier_, &QSocketNotifier::activated, this, &ScriptFeed::readSome);
    connect(&runner_, &ScriptRunner::inputWanted, this, &ScriptFeed::wantMore);
}

ScriptFeed::~ScriptFeed() = default;

bool ScriptFeed::isHolding() const
{
    return !ended_ && !notifier_->isEnabled();
}

void ScriptFeed::wantMore()
{
    notifier_->setEnabled(!ended_ && runner_.wantsInput());
}

void ScriptFeed::readSome()
{
    // One read() per notification returns what is there without waiting for more; QFile would
    // block until its buffer is full.
    char piece[chunk];
    const ssize_t count = ::read(int(input_), piece, sizeof piece);
    // The notifier is still enabled and fires again for an interrupted read; other failures become
    // an empty piece below.
    if (count < 0 && errno == EINTR)
        return;
    take(QByteArrayView(piece, count > 0 ? count : 0));
}
#endif

void ScriptFeed::take(QByteArrayView bytes)
{
    if (bytes.isEmpty()) {
        // Set before finish(), since a wait may end later and emit inputWanted(): wantMore() must
        // not start reading again.
        ended_ = true;
#ifndef Q_OS_WIN
        notifier_->setEnabled(false);
#endif
        runner_.finish();
        return;
    }
    read_ += bytes.size();
    runner_.append(bytes);
    // The lines just run may have begun a wait, in which case this stops the reading until
    // inputWanted().
    wantMore();
}

} // namespace dravion::sim
