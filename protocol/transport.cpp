#include "protocol/transport.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <winsock2.h>

#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace dravion {

namespace {

constexpr qint64 readBufferSize = 1024 * 1024;

} // namespace

std::optional<QHostAddress> dottedIPv4(const QString& text)
{
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol ||
        address.toString() != text)
        return std::nullopt;
    return address;
}

class ReaderTransport::SocketSignal
{
public:
    explicit SocketSignal(ReaderTransport* transport) : transport_(transport)
    {
        ++transport_->socketSignals_;
    }
    ~SocketSignal()
    {
        if (--transport_->socketSignals_ > 0)
            return;
        // Deleted once the socket's own code has returned to the event loop.
        for (const QPointer<QTcpSocket>& socket : std::as_const(transport_->retired_))
            if (socket)
                socket->deleteLater();
        transport_->retired_.clear();
    }
    SocketSignal(const SocketSignal&) = delete;
    SocketSignal& operator=(const SocketSignal&) = delete;

private:
    ReaderTransport* transport_;
};

ReaderTransport::ReaderTransport(QObject* parent)
    : QObject(parent), makeSocket_([](QObject* owner) { return new QTcpSocket(owner); })
{
}

ReaderTransport::~ReaderTransport()
{
    abandon();
}

void ReaderTransport::abandon()
{
    framer_.reset();
    if (!socket_)
        return;
    QTcpSocket* socket = socket_;
    socket_ = nullptr;
    active_ = false;
    ++socketTurn_;
    readQueued_ = false;
    closedByReader_ = false;
    socket->disconnect(this);
    socket->abort();
    if (socketSignals_ > 0)
        retire(socket);
    else
        delete socket;
}

void ReaderTransport::open(const QHostAddress& address, quint16 port)
{
    if (socket_) {
        // Dropped, and it reports nothing more.
        detachSocket(false);
        active_ = false;
    }
    framer_.reset();
    socket_ = makeSocket_(this);
    connectSocket();
    // The socket takes at most a megabyte from the system ahead of the read loop; the rest
    // waits in the system's buffers, and a reader sending faster than the receiver takes the
    // records is held back there, as TCP does, instead of piling up in this process.
    socket_->setReadBufferSize(readBufferSize);
    socket_->connectToHost(address, port);
}

void ReaderTransport::connectSocket()
{
    connect(socket_, &QAbstractSocket::stateChanged, this,
            [this](QAbstractSocket::SocketState state) {
                SocketSignal delivering(this);
                onStateChanged(state);
            });
    connect(socket_, &QAbstractSocket::connected, this, [this] {
        SocketSignal delivering(this);
        onConnected();
    });
    // readyRead() is not raised again while a receiver of it runs, so bytes that arrive while a
    // nested event loop (a box shown from a read handler) runs would wait until it ends.
    // channelReadyRead() is raised for each arrival, also inside such a loop: they are handed
    // over there and then, nested inside the receiver that runs it, after the records before
    // them.
    connect(socket_, &QIODevice::channelReadyRead, this, [this] {
        SocketSignal delivering(this);
        onReadyRead();
    });
    connect(socket_, &QAbstractSocket::disconnected, this, [this] {
        SocketSignal delivering(this);
        onSocketDisconnected();
    });
    connect(socket_, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
                SocketSignal delivering(this);
                onError(error);
            });
}

void ReaderTransport::close()
{
    if (!active_)
        return;
    detachSocket(false);
    endActive();
}

void ReaderTransport::disconnectFromReader()
{
    if (!active_)
        return;
    detachSocket(true);
    endActive();
}

void ReaderTransport::endActive()
{
    // Complete records still held are handed over; a partial one is dropped at the next attempt.
    if (!active_)
        return;
    active_ = false;
    emit disconnected();
}

void ReaderTransport::send(QByteArrayView bytes)
{
    if (active_ && socket_)
        socket_->write(bytes.data(), bytes.size());
}

bool ReaderTransport::flush()
{
    return socket_ && socket_->flush();
}

std::optional<QByteArrayView> ReaderTransport::nextFrame()
{
    const std::optional<Framer::Frame> frame = framer_.next();
    if (!frame)
        return std::nullopt;
    switch (frame->kind) {
    case Framer::Kind::Record:
        return frame->record;
    case Framer::Kind::PasswordRefused:
        close();
        emit passwordRefused();
        return std::nullopt;
    case Framer::Kind::ReaderError:
        close();
        emit readerError(frame->structInit);
        return std::nullopt;
    }
    return std::nullopt;
}

void ReaderTransport::onStateChanged(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::ConnectingState)
        emit connecting();
}

void ReaderTransport::onConnected()
{
    if (keepAlive_)
        applyKeepAlive(*keepAlive_);
    active_ = true;
    emit connected();
}

void ReaderTransport::applyKeepAlive(std::chrono::seconds time)
{
    const int seconds = int(time.count());
    socket_->setSocketOption(QAbstractSocket::KeepAliveOption, seconds > 0 ? 1 : 0);
    if (seconds <= 0)
        return;
#ifdef Q_OS_LINUX
    // Half the time idle, then three probes in the other half.
    const int fd = int(socket_->socketDescriptor());
    const int idle = std::max(1, seconds / 2);
    const int interval = std::max(1, (seconds - idle) / 3);
    const int probes = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#elif defined(Q_OS_WIN)
    // The same times; Windows sends its own number of probes.
    const int idle = std::max(1, seconds / 2);
    const int interval = std::max(1, (seconds - idle) / 3);
    tcp_keepalive times{1, ULONG(idle) * 1000, ULONG(interval) * 1000};
    DWORD returned = 0;
    ::WSAIoctl(SOCKET(socket_->socketDescriptor()), SIO_KEEPALIVE_VALS, &times, sizeof times,
               nullptr, 0, &returned, nullptr, nullptr);
#endif
}

ReaderTransport::Endpoint ReaderTransport::localEnd() const
{
    if (!active_ || !socket_)
        return {};
    return {socket_->localAddress(), socket_->localPort()};
}

ReaderTransport::Endpoint ReaderTransport::peerEnd() const
{
    if (!active_ || !socket_)
        return {};
    return {socket_->peerAddress(), socket_->peerPort()};
}

bool ReaderTransport::readerHasSent() const
{
    if (!socket_)
        return false;
    if (socket_->bytesAvailable() > 0)
        return true;
#ifdef Q_OS_WIN
    u_long waiting = 0;
    return ::ioctlsocket(SOCKET(socket_->socketDescriptor()), FIONREAD, &waiting) == 0 &&
           waiting > 0;
#else
    int waiting = 0;
    return ::ioctl(int(socket_->socketDescriptor()), FIONREAD, &waiting) == 0 && waiting > 0;
#endif
}

void ReaderTransport::onReadyRead()
{
    // A read can hold megabytes (a large "get buffer" answer). It is handed over in slices,
    // each slice's records taken before the next is read. Once the turn has used its budget, the
    // rest stays in the socket and a queued call takes it up in a later turn of the event loop,
    // so that clicks, repaints and the Disconnect button are handled in between. Bytes that
    // arrive meanwhile queue up behind the rest in the socket, and every byte leaves it once, so
    // the records come in order and none twice. The queued call belongs to this socket: a
    // disconnect in between drops it, and what the socket still held, with the socket.
    if (readQueued_)
        return; // the queued turn comes first
    QElapsedTimer turn;
    turn.start();
    while (socket_ && socket_->bytesAvailable() > 0) {
        // Straight into the framer's buffer, behind a record the last slice began.
        char* room = framer_.space(readSlice_);
        const qint64 got = socket_->read(room, readSlice_);
        framer_.fill(got);
        if (got <= 0)
            break;
        // The framer keeps its storage when it takes fewer bytes than it made room for.
        emit received(QByteArrayView(room, got));
        emit readyRead();
        if (socket_ && socket_->bytesAvailable() > 0 &&
            std::chrono::nanoseconds(turn.nsecsElapsed()) >= readBudget_) {
            readQueued_ = true;
            QMetaObject::invokeMethod(
                this,
                [this, socketTurn = socketTurn_] {
                    if (socketTurn != socketTurn_)
                        return;
                    readQueued_ = false;
                    onReadyRead();
                },
                Qt::QueuedConnection);
            return;
        }
    }
    if (closedByReader_ && socket_) {
        // The last of what the reader sent before closing is handed over.
        detachSocket(false);
        const bool wasActive = active_;
        endActive();
        if (wasActive)
            emit readerClosed();
    }
}

void ReaderTransport::takeBytes(QByteArrayView bytes)
{
    framer_.append(bytes);
    emit readyRead();
}

void ReaderTransport::onSocketDisconnected()
{
    // The reader closed the connection: what it sent before closing is still handed over, in
    // slices like any read, and disconnected() follows the last of it.
    closedByReader_ = true;
    onReadyRead();
}

void ReaderTransport::onError(QAbstractSocket::SocketError error)
{
    // A close by the reader (Qt reports a reset the same way) is a disconnect only; the socket's
    // disconnected() follows.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    // The system's reason ("Connection refused", "Network unreachable"), taken before the socket
    // goes.
    const QString reason = socket_ ? socket_->errorString() : QString();
    detachSocket(false);
    endActive();
    emit failed(error, reason);
}

void ReaderTransport::detachSocket(bool gentle)
{
    QTcpSocket* socket = socket_;
    if (!socket)
        return;
    socket_ = nullptr;
    ++socketTurn_;
    readQueued_ = false;
    closedByReader_ = false;
    socket->disconnect(this);
    // Inside one of the socket's signals it is aborted at once instead: it must not go away
    // through a signal of its own while that signal is still being delivered.
    if (gentle && socketSignals_ == 0 && socket->state() == QAbstractSocket::ConnectedState) {
        // Let what was written leave before the socket goes away.
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
        return;
    }
    socket->abort();
    retire(socket);
}

void ReaderTransport::retire(QTcpSocket* socket)
{
    if (socketSignals_ > 0)
        retired_.append(socket);
    else
        socket->deleteLater();
}

} // namespace dravion
