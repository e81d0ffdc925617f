#include "simulator/acceptor.h"

#include <QSocketNotifier>
#include <QTcpSocket>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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
}

void Acceptor::releaseReserve()
{
    for (int& fd : reserve_)
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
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
    const int listening = int(server_.socketDescriptor());
    for (int i = 0; i < acceptsPerTurn; ++i) {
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
        if (failing_) {
            failing_ = false;
            backoff_ = firstBackoff;
            log_.add(Log::reader, Log::Kind::AcceptingAgain);
        }
        auto* socket = new QTcpSocket;
        if (!socket->setSocketDescriptor(descriptor)) {
            ::close(descriptor);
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
