#include "cli/output.h"

#include "protocol/standardfiles.h"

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
#include <climits>
#include <cstring>

namespace dravion::cli {

Output::Output(int fd, qsizetype capacity) : fd_(fd), buffer_(capacity, Qt::Uninitialized)
{
#ifdef Q_OS_WIN
    console_ = isConsole(fd);
#endif
}

Output::~Output()
{
    flush();
}

char* Output::reserveAfterFlush(qsizetype count)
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
// The handle itself, not the C library's write(), which reports the reader's going away as EINVAL
// in some runtimes where the system says which it was.
bool Output::writeAll(const char* data, qsizetype count)
{
    if (console_) {
        if (writeConsole(fd_, QString(toConsole_(QByteArrayView(data, count)))))
            return true;
        fail(int(GetLastError()));
        return false;
    }
    const auto handle = HANDLE(_get_osfhandle(fd_));
    while (count > 0) {
        if (writesInterrupted())
            return writeWithoutBlocking(data, count);
        DWORD written = 0;
        if (WriteFile(handle, data, DWORD(std::min<qsizetype>(count, INT_MAX)), &written,
                      nullptr)) {
            data += written;
            count -= written;
            continue;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_OPERATION_ABORTED)
            continue; // a console event: writesInterrupted() tells whether to go on waiting
        fail(int(error));
        return false;
    }
    return true;
}

bool Output::writeWithoutBlocking(const char* data, qsizetype count)
{
    const auto handle = HANDLE(_get_osfhandle(fd_));
    // A pipe takes what it has room for in its non-waiting mode; a file or a console never waits
    // long.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (GetFileType(handle) == FILE_TYPE_PIPE)
        SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
    while (count > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, data, DWORD(std::min<qsizetype>(count, INT_MAX)), &written,
                       nullptr)) {
            fail(int(GetLastError()));
            return false;
        }
        if (written == 0)
            break;
        data += written;
        count -= written;
    }
    if (count > 0)
        state_ = State::Interrupted;
    return count == 0;
}

void Output::fail(int error)
{
    if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
        state_ = State::Closed;
    } else {
        state_ = State::Failed;
        error_ = qt_error_string(error);
    }
}
#else
bool Output::writeAll(const char* data, qsizetype count)
{
    while (count > 0) {
        if (writesInterrupted())
            return writeWithoutBlocking(data, count);
        const ssize_t written = ::write(fd_, data, std::size_t(count));
        if (written >= 0) {
            data += written;
            count -= written;
            continue;
        }
        if (errno == EINTR)
            continue; // a signal: writesInterrupted() tells whether to go on blocking
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // An output left non-blocking by whoever started us: wait until it takes more.
            pollfd ready{fd_, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        fail(errno);
        return false;
    }
    return true;
}

bool Output::writeWithoutBlocking(const char* data, qsizetype count)
{
    while (count > 0) {
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT))
            break;
        // Room for PIPE_BUF bytes at least, where the output is a pipe that takes more.
        const ssize_t written =
            ::write(fd_, data, std::size_t(std::min<qsizetype>(count, PIPE_BUF)));
        if (written < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            fail(errno);
            return false;
        }
        if (written > 0) {
            data += written;
            count -= written;
        } else {
            break;
        }
    }
    if (count > 0)
        state_ = State::Interrupted;
    return count == 0;
}

void Output::fail(int error)
{
    if (error == EPIPE) {
        state_ = State::Closed;
    } else {
        state_ = State::Failed;
        error_ = QString::fromLocal8Bit(std::strerror(error));
    }
}
#endif

} // namespace dravion::cli
