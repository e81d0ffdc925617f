#include "cli/output.h"

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace dravion::cli {

Output::Output(int fd, qsizetype capacity) : fd_(fd), buffer_(capacity, Qt::Uninitialized) {}

Output::~Output()
{
    flush();
}

char* Output::reserve(qsizetype count)
{
    if (used_ + count > buffer_.size()) {
        flush();
        if (count > buffer_.size())
            buffer_.resize(count);
    }
    if (state_ != State::Open)
        used_ = 0; // nothing more goes out; the bytes are written over
    return buffer_.data() + used_;
}

void Output::writeBytes(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    char* out = reserve(bytes.size());
    std::memcpy(out, bytes.data(), std::size_t(bytes.size()));
    commit(bytes.size());
}

bool Output::flush()
{
    if (state_ == State::Open && used_ > 0)
        writeAll(buffer_.constData(), used_);
    used_ = 0;
    return state_ == State::Open;
}

#ifdef Q_OS_WIN
bool Output::writeAll(const char* data, qsizetype count)
{
    // The handle itself: the C library's write() reports the reader's going away as EINVAL in
    // some runtimes, where the system says which it was.
    const auto handle = HANDLE(_get_osfhandle(fd_));
    while (count > 0) {
        DWORD written = 0;
        if (WriteFile(handle, data, DWORD(std::min<qsizetype>(count, INT_MAX)), &written,
                      nullptr)) {
            data += written;
            count -= written;
            continue;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
            state_ = State::Closed;
        } else {
            state_ = State::Failed;
            error_ = qt_error_string(int(error));
        }
        return false;
    }
    return true;
}
#else
bool Output::writeAll(const char* data, qsizetype count)
{
    while (count > 0) {
        const ssize_t written = ::write(fd_, data, std::size_t(count));
        if (written >= 0) {
            data += written;
            count -= written;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // An output left non-blocking by whoever started us: wait until it takes more.
            pollfd ready{fd_, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        if (errno == EPIPE) {
            state_ = State::Closed;
        } else {
            state_ = State::Failed;
            error_ = QString::fromLocal8Bit(std::strerror(errno));
        }
        return false;
    }
    return true;
}
#endif

} // namespace dravion::cli
