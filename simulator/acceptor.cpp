#include "simulator/acceptor.h"

#include <QSocketNotifier>
#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <utility>

namespace dravion::sim {

namespace {

constexpr std::chrono::milliseconds firstBackoff{10};
constexpr std::chrono::milliseconds longestBackoff{500};

// Clients taken in one turn of the event loop, so that a crowd connecting at once does not keep
// the connected ones waiting.
constexpr int acceptsPerTurn = 64;

} // namespace

Acceptor::Acceptor(Log& log, QObject* parent) : QObject(parent), log_(log), backoff_(firstBackoff)
{
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] { notifier_->setEnabled(true); });
}

Acceptor::~Acceptor()
{
    close();
    releaseReserve();
}

bool Acceptor::holdReserve()
{
#ifdef Q_OS_WIN
    // Windows sets no limit of descriptors per process: there is nothing to keep in reserve.
    return true;
#else
    for (int& fd : reserve_) {
        if (fd < 0)
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            releaseReserve();
            errno = error;
            return false;
        }
    }
    return true;
#endif
}

void Acceptor::releaseReserve()
{
#ifndef Q_OS_WIN
    for (int& fd : reserve_)
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
#endif
}

bool Acceptor::listen(const QHostAddress& address, quint16 port)
{
    // Room for a crowd connecting at once; the system caps it at its own limit.
    server_.setListenBacklogSize(1024);
    if (!server_.listen(address, port))
        return false;
    server_.pauseAccepting();
    notifier_ = new QSocketNotifier(server_.socketDescriptor(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &Acceptor::acceptSome);
    return true;
}

void Acceptor::close()
{
    retry_.stop();
    // Before the server closes the descriptor it watches.
    delete std::exchange(notifier_, nullptr);
    server_.close();
}

void Acceptor::acceptSome()
{
    if (!holdReserve()) {
        pause(errno);
        return;
    }
#ifdef Q_OS_WIN
    const auto listening = SOCKET(server_.socketDescriptor());
#else
    const int listening = int(server_.socketDescriptor());
#endif
    for (int i = 0; i < acceptsPerTurn; ++i) {
#ifdef Q_OS_WIN
        // Non-blocking, as the listening socket is.
        const SOCKET descriptor = ::accept(listening, nullptr, nullptr);
        if (descriptor == INVALID_SOCKET) {
            const int error = WSAGetLastError();
            switch (error) {
            case WSAEWOULDBLOCK:
                return;
            case WSAEINTR:
            case WSAECONNRESET:
            case WSAECONNABORTED:
            case WSAENETDOWN:
            case WSAEHOSTUNREACH:
            case WSAENETUNREACH:
                continue;
            default: // WSAEMFILE, WSAENOBUFS, or worse
                pause(error == WSAEMFILE ? EMFILE : error);
                return;
            }
        }
        // Kept from the programs this one starts.
        SetHandleInformation(HANDLE(descriptor), HANDLE_FLAG_INHERIT, 0);
#else
        const int descriptor = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return;
            // The client gave up before it was accepted, or its network went: the next one.
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
                continue;
            default: // EMFILE, ENFILE, ENOBUFS, ENOMEM, or worse
                pause(errno);
                return;
            }
        }
#endif
        if (failing_) {
            failing_ = false;
            backoff_ = firstBackoff;
            log_.add(Log::reader, Log::Kind::AcceptingAgain);
        }
        auto* socket = new QTcpSocket;
        if (!socket->setSocketDescriptor(qintptr(descriptor))) {
#ifdef Q_OS_WIN
            ::closesocket(descriptor);
#else
            ::close(descriptor);
#endif
            delete socket;
            continue;
        }
        emit accepted(socket);
    }
}

void Acceptor::pause(int error)
{
    releaseReserve();
    ++failed_;
    failing_ = true;
    log_.add(Log::reader, Log::Kind::AcceptFailed, quint64(error));
    notifier_->setEnabled(false);
    retry_.start(backoff_);
    backoff_ = std::min(backoff_ * 2, longestBackoff);
}

} // namespace dravion::sim
