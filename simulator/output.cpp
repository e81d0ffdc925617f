#include "simulator/output.h"

#include <QElapsedTimer>
#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace dravion::sim {

LineOutput::LineOutput(int fd, qsizetype limit, QObject* parent)
    : QObject(parent), fd_(fd), limit_(limit),
      notifier_(new QSocketNotifier(fd, QSocketNotifier::Write, this))
{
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
    flush();
    if (flags_ >= 0)
        ::fcntl(fd_, F_SETFL, flags_);
}

void LineOutput::write(const QString& line)
{
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    if (broken_ || queuedBytes() + bytes.size() > limit_) {
        ++dropped_;
        return;
    }
    if (written_ > 0 && written_ == queue_.size()) {
        queue_.clear();
        written_ = 0;
    }
    queue_ += bytes;
    if (!notifier_->isEnabled())
        writeSome();
}

bool LineOutput::flush()
{
    writeSome();
    return queuedBytes() == 0;
}

void LineOutput::abandon()
{
    dropped_ += QByteArrayView(queue_).sliced(written_).count('\n');
    queue_.clear();
    written_ = 0;
    notifier_->setEnabled(false);
}

bool LineOutput::drain(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!flush() && !broken_) {
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            return false;
        pollfd writable{fd_, POLLOUT, 0};
        ::poll(&writable, 1, int(left));
    }
    return queuedBytes() == 0;
}

void LineOutput::writeSome()
{
    bool failed = false;
    while (queuedBytes() > 0) {
        const ssize_t count =
            ::write(fd_, queue_.constData() + written_, std::size_t(queuedBytes()));
        if (count > 0) {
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
        broken_ = count < 0 && errno == EPIPE;
        failed = true;
        break;
    }
    queue_.clear();
    written_ = 0;
    notifier_->setEnabled(false);
    if (dropped_ > 0 && !failed)
        emit recovered(takeDropped());
}

} // namespace dravion::sim
