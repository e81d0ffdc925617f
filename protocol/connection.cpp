#include "protocol/connection.h"

#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "protocol/valuetexts.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>

namespace dravion {

namespace {

constexpr qint64 readBufferSize = 1024 * 1024;

QHostAddress parseAddress(const QString& text)
{
    if (text.isEmpty())
        throw Failure(QStringLiteral("The IP address box is empty; enter the reader's IPv4 "
                                     "address, e.g. 192.168.0.10."));
    const std::optional<QHostAddress> address = dottedIPv4(text);
    if (!address)
        throw Failure(QStringLiteral("'%1' is not an IPv4 address; enter four numbers from 0 to "
                                     "255 separated by dots, e.g. 192.168.0.10.")
                          .arg(text));
    return *address;
}

// A port box text: a number from 1 to 65535.
quint16 parsePort(const QString& text)
{
    qint32 port = 0;
    try {
        port = parseNumber(text);
    } catch (const ConversionError& e) {
        throw ConversionError(QStringLiteral("Port no.: %1").arg(e.text()));
    }
    if (port < 1 || port > 65535)
        throw Failure(QStringLiteral("Port no.: %1 is not a port; enter a number from 1 to 65535.")
                          .arg(port));
    return quint16(port);
}

// The login: the password's code page bytes and one zero byte. The reader takes the first zero
// byte as the end of the password, so a password holding one cannot be sent.
QByteArray loginMessage(const QString& password)
{
    const QByteArray bytes = encodeCodePage(password, QStringLiteral("Password"));
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0)
        throw Failure(QStringLiteral("Password: the character NUL (code 0) at position %1 cannot "
                                     "be sent; the reader takes it as the end of the password.")
                          .arg(nul + 1));
    return loginMessageOf(bytes);
}

} // namespace

std::optional<QHostAddress> dottedIPv4(const QString& text)
{
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol ||
        address.toString() != text)
        return std::nullopt;
    return address;
}

class ReaderConnection::SocketSignal
{
public:
    explicit SocketSignal(ReaderConnection* connection) : connection_(connection)
    {
        ++connection_->socketSignals_;
    }
    ~SocketSignal()
    {
        if (--connection_->socketSignals_ > 0)
            return;
        // Deleted once the socket's own code has returned to the event loop.
        for (const QPointer<QTcpSocket>& socket : std::as_const(connection_->retired_))
            if (socket)
                socket->deleteLater();
        connection_->retired_.clear();
    }
    SocketSignal(const SocketSignal&) = delete;
    SocketSignal& operator=(const SocketSignal&) = delete;

private:
    ReaderConnection* connection_;
};

ReaderConnection::ReaderConnection(Controls controls, QObject* parent)
    : QObject(parent), controls_(std::move(controls)),
      makeSocket_([](QObject* owner) { return new QTcpSocket(owner); })
{
}

ReaderConnection::~ReaderConnection()
{
    abandon();
}

void ReaderConnection::abandon()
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

void ReaderConnection::toggle()
{
    if (active_) {
        detachSocket(true);
        handleDisconnected();
        return;
    }
    const quint16 port = parsePort(controls_.port());
    const QHostAddress address = parseAddress(controls_.address());
    // Checked now so that a password that cannot be sent stops the attempt before it starts.
    loginMessage(controls_.password());

    if (socket_)
        detachSocket(false); // the attempt under way is dropped and reports nothing more
    framer_.reset();
    address_ = address.toString();
    port_ = port;
    socket_ = makeSocket_(this);
    connectSocket();
    // The socket takes at most a megabyte from the system ahead of the read loop; the rest
    // waits in the system's buffers, and a reader sending faster than the tool lists is held
    // back there, as TCP does, instead of piling up in this process.
    socket_->setReadBufferSize(readBufferSize);
    socket_->connectToHost(address, port);
}

void ReaderConnection::connectSocket()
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
    // readyRead() is not raised again while a handler of it runs, so bytes that arrive while a
    // box shown from a read handler is open would wait until the box is closed.
    // channelReadyRead() is raised for each arrival, also inside such a box: they are handled
    // there and then, nested inside the handler that shows the box, after the records before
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

void ReaderConnection::close()
{
    if (!active_)
        return;
    detachSocket(false);
    handleDisconnected();
}

void ReaderConnection::send(QByteArrayView bytes)
{
    if (active_ && socket_)
        socket_->write(bytes.data(), bytes.size());
}

std::optional<QByteArrayView> ReaderConnection::nextFrame()
{
    const std::optional<Framer::Frame> frame = framer_.next();
    if (!frame)
        return std::nullopt;
    switch (frame->kind) {
    case Framer::Kind::Record:
        return frame->record;
    case Framer::Kind::PasswordRefused:
        close();
        controls_.showMessage(QStringLiteral("Password wrong!"), QString());
        return std::nullopt;
    case Framer::Kind::ReaderError: {
        // The value is all the reader says about its error.
        const QString details =
            QStringLiteral("Struct_init received: 0x%1").arg(hexText(frame->structInit, 8));
        close();
        controls_.showMessage(QStringLiteral("Dravion reports error!"), details);
        return std::nullopt;
    }
    }
    return std::nullopt;
}

void ReaderConnection::onStateChanged(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::ConnectingState) {
        controls_.setStatus(QStringLiteral("connecting ..."));
    }
}

void ReaderConnection::onConnected()
{
    active_ = true;
    const QString password = controls_.password();
    if (!password.isEmpty()) {
        QByteArray login;
        try {
            login = loginMessage(password);
        } catch (const Failure& failure) {
            // The box changed during the attempt to a text that cannot be sent: send nothing
            // rather than a login the reader would refuse for no visible reason.
            close();
            controls_.showError(failure.text());
            return;
        }
        socket_->write(login);
    }
    controls_.setButtonCaption(QStringLiteral("Disconnect"));
    controls_.setStatus(QStringLiteral("connected!"));
}

void ReaderConnection::onReadyRead()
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
        const qint64 got = socket_->read(framer_.space(readSlice_), readSlice_);
        framer_.fill(got);
        if (got <= 0)
            break;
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
        // The last of what the reader sent before closing is handled.
        detachSocket(false);
        if (active_)
            handleDisconnected();
    }
}

void ReaderConnection::takeBytes(QByteArrayView bytes)
{
    framer_.append(bytes);
    emit readyRead();
}

void ReaderConnection::onSocketDisconnected()
{
    // The reader closed the connection: what it sent before closing is still handled, in slices
    // like any read, and the disconnect handling follows the last of it.
    closedByReader_ = true;
    onReadyRead();
}

void ReaderConnection::onError(QAbstractSocket::SocketError error)
{
    // A close by the reader (Qt reports a reset the same way) is a disconnect only; the socket's
    // disconnected() follows.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    // The system's reason ("Connection refused", "Network unreachable"), taken before the socket
    // goes.
    const QString details =
        QStringLiteral("Address %1, port %2\nReason: %3")
            .arg(address_, QString::number(port_), socket_ ? socket_->errorString() : QString());
    detachSocket(false);
    if (active_)
        handleDisconnected();
    controls_.setStatus(QStringLiteral("disconnected"));
    controls_.showMessage(QStringLiteral("Connection failed!"), details);
}

void ReaderConnection::handleDisconnected()
{
    // Complete records still held are handed over; a partial one is dropped at the next attempt.
    active_ = false;
    controls_.setButtonCaption(QStringLiteral("Connect"));
    controls_.setStatus(QStringLiteral("disconnected"));
    emit disconnected();
}

void ReaderConnection::detachSocket(bool gentle)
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

void ReaderConnection::retire(QTcpSocket* socket)
{
    if (socketSignals_ > 0)
        retired_.append(socket);
    else
        socket->deleteLater();
}

} // namespace dravion
