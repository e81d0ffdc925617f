/*
 * Writes lines to a descriptor without blocking, through one byte queue whose written_ offset
 * marks how far it has gone out. write() appends and flush() and drain() push, all through
 * writeSome(), which either empties the queue or leaves the rest and arms notifier_ to call it
 * again. The two platform branches differ in how they learn that there is room: a 10 ms timer on
 * Windows, a socket notifier elsewhere. Lines lost on the way add up in dropped_ until recovered()
 * reports them.
 */
#include "simulator/output.h"

#include "protocol/standardfiles.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>

#include <algorithm>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <cerrno>

namespace dravion::sim {

#ifdef Q_OS_WIN
namespace {

HANDLE handleOf(int fd)
{
    return HANDLE(_get_osfhandle(fd));
}

// Shares its name with the QSocketNotifier version in the other branch, so that write() compiles
// unchanged over either.
bool waiting(const QTimer* retry)
{
    return retry->isActive();
}

void stopWaiting(QTimer* retry)
{
    retry->stop();
}

} // namespace

LineOutput::LineOutput(int fd, qsizetype limit, QObject* parent)
    : QObject(parent), fd_(fd), limit_(limit), notifier_(new QTimer(this))
{
    notifier_->setInterval(10);
    connect(notifier_, &QTimer::timeout, this, &LineOutput::writeSome);
    const HANDLE handle = handleOf(fd_);
    DWORD mode = 0;
    console_ = isConsole(fd_);
    if (GetFileType(handle) == FILE_TYPE_PIPE &&
        GetNamedPipeHandleState(handle, &mode, nullptr, nullptr, nullptr, nullptr, 0) &&
        !(mode & PIPE_NOWAIT)) {
        DWORD noWait = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        if (SetNamedPipeHandleState(handle, &noWait, nullptr, nullptr))
            flags_ = int(mode & PIPE_READMODE_MESSAGE);
    }
}

LineOutput::~LineOutput()
{
    flush();
    if (flags_ >= 0) {
        DWORD wait = DWORD(flags_) | PIPE_WAIT;
        SetNamedPipeHandleState(handleOf(fd_), &wait, nullptr, nullptr);
    }
}
#else
namespace {

bool waiting(const QSocketNotifier* notifier)
{
    return notifier->isEnabled();
}

void stopWaiting(QSocketNotifier* notifier)
{
    notifier->setEnabled(false);
}

} // namespace

LineOutput::LineOutput(int fd, qsizetype limit, QObject* parent)
    : QObject(parent), fd_(fd), limit_(limit),
      notifier_(new QSocketNotifier(fd, QSocketNotifier::Write, this))
{
    // A new notifier starts enabled and would fire all the time on a writable descriptor; it is on
    // only while bytes wait.
    notifier_->setEnabled(false);
    connect(notifier_, &QSocketNotifier::activated, this, &LineOutput::writeSome);
    if (!::isatty(fd_)) {
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK) && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0)
            flags_ = flags;
    }
}

LineOutput::~LineOutput()
{
    // Comes before the flags are put back: on a blocking descriptor this last try could hang.
    flush();
    if (flags_ >= 0)
        ::fcntl(fd_, F_SETFL, flags_);
}

#endif

void LineOutput::write(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    // Counts UTF-8 bytes with the line feed: with a limit of 10 and 6 queued, "abc" (4 bytes)
    // still fits, "abcd" (5) is dropped.
    if (broken_ || queuedBytes() + bytes.size() > limit_) {
        ++dropped_;
        return;
    }
    if (written_ > 0 && written_ == queue_.size()) {
        queue_.clear();
        written_ = 0;
    }
    queue_ += bytes;
    // While the notifier is armed the line only joins the queue, behind the earlier ones.
    if (!waiting(notifier_))
        writeSome();
}

bool LineOutput::flush()
{
    writeSome();
    return queuedBytes() == 0;
}

void LineOutput::abandon()
{
    // A line partly written counts too, as its line feed is still waiting: "ab\ncd\n" with 4 bytes
    // written gives 1.
    dropped_ += QByteArrayView(queue_).sliced(written_).count('\n');
    queue_.clear();
    written_ = 0;
    stopWaiting(notifier_);
}

bool LineOutput::drain(int ms)
{
    QElapsedTimer clock;
    clock.start();
    // flush() comes first, so even 0 ms gets one try. A write error also empties the queue, so
    // true does not prove that the lines arrived.
    while (!flush() && !broken_) {
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            return false;
#ifdef Q_OS_WIN
        Sleep(DWORD(std::min<qint64>(left, 10)));
#else
        pollfd writable{fd_, POLLOUT, 0};
        ::poll(&writable, 1, int(left));
#endif
    }
    return queuedBytes() == 0;
}

#ifdef Q_OS_WIN
void LineOutput::writeSome()
{
    bool failed = false;
    const HANDLE handle = handleOf(fd_);
    if (console_ && queuedBytes() > 0 &&
        !writeConsole(fd_, QString::fromUtf8(QByteArrayView(queue_).sliced(written_)))) {
        dropped_ += QByteArrayView(queue_).sliced(written_).count('\n');
        failed = true;
    }
    while (!console_ && queuedBytes() > 0) {
        DWORD count = 0;
        if (WriteFile(handle, queue_.constData() + written_,
                      DWORD(std::min<qsizetype>(queuedBytes(), 1 << 30)), &count, nullptr)) {
            if (count > 0) {
                written_ += count;
                continue;
            }
            // A pipe in its non-waiting mode that is full.
            notifier_->start();
            return;
        }
        const DWORD error = GetLastError();
        // The reader has gone, or the stream fails otherwise: what waits is lost.
        dropped_ += QByteArrayView(queue_).sliced(written_).count('\n');
        broken_ = error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE;
        failed = true;
        break;
    }
    queue_.clear();
    written_ = 0;
    notifier_->stop();
    if (dropped_ > 0 && !failed)
        emit recovered(takeDropped());
}
#else
void LineOutput::writeSome()
{
    bool failed = false;
    while (queuedBytes() > 0) {
        const ssize_t count =
            ::write(fd_, queue_.constData() + written_, std::size_t(queuedBytes()));
        if (count > 0) {
            // A write may stop inside a line: 6 of 10 bytes taken leaves written_ at 6, and the
            // next try goes on from there.
            written_ += count;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            notifier_->setEnabled(true);
            return;
        }
        // The reader has gone (EPIPE), or the stream fails otherwise: what waits is lost.
        dropped_ += QByteArrayView(queue_).sliced(written_).count('\n');
        // Only a vanished reader is final; after another error later lines are tried again.
        broken_ = count < 0 && errno == EPIPE;
        failed = true;
        break;
    }
    queue_.clear();
    written_ = 0;
    notifier_->setEnabled(false);
    // Emitted last, with queue and count already reset, so a slot may call write() again.
    if (dropped_ > 0 && !failed)
        emit recovered(takeDropped());
}
#endif

// Goes past the queue: lines still waiting in a LineOutput on the same stream are not written
// first.
void writeLine(std::FILE* stream, const QString& line)
{
    writeTextLine(stream, line);
}

} // namespace dravion::sim
