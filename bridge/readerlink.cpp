#include "bridge/readerlink.h"

#include "protocol/valuetexts.h"

#include <QDateTime>
#include <QTcpSocket>

#include <chrono>

#include <algorithm>

namespace dravion::bridge {

namespace {

// Read in slices of this size: enough for a flood, small enough that hundreds of readers keep
// the bridge's memory flat.
constexpr qint64 readSlice = 64 * 1024;

} // namespace

ReaderLink::ReaderLink(Settings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), pause_(settings_.pause)
{
    retryTimer_.setSingleShot(true);
    retryTimer_.setTimerType(Qt::PreciseTimer);
    connectTimer_.setSingleShot(true);
    loginTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &ReaderLink::connectNow);
    connect(&loginTimer_, &QTimer::timeout, this, &ReaderLink::loggedIn);
    connect(&connectTimer_, &QTimer::timeout, this, [this] {
        dropped(State::Unreachable,
                QStringLiteral("no connection within %1 ms").arg(settings_.connectTimeoutMs));
    });
    // A reader that vanishes without a word (power, cable) is noticed by the system's keep-alive.
    transport_.setSocketFactory([](QObject* owner) {
        auto* socket = new QTcpSocket(owner);
        QObject::connect(socket, &QTcpSocket::connected, socket, [socket] {
            socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        });
        return socket;
    });
    transport_.setReadSlices(readSlice, std::chrono::milliseconds(8));
    connect(&transport_, &ReaderTransport::connected, this, &ReaderLink::onConnected);
    connect(&transport_, &ReaderTransport::readyRead, this, &ReaderLink::onReadyRead);
    connect(&transport_, &ReaderTransport::readerClosed, this, [this] {
        dropped(State::Unreachable, QStringLiteral("the reader closed the connection"));
    });
    connect(&transport_, &ReaderTransport::failed, this,
            [this](QAbstractSocket::SocketError, const QString& reason) {
                dropped(State::Unreachable,
                        sinceConnected_.isValid()
                            ? QStringLiteral("the connection broke: %1").arg(reason)
                            : QStringLiteral("cannot connect: %1").arg(reason));
            });
    connect(&transport_, &ReaderTransport::passwordRefused, this, [this] {
        dropped(State::PasswordRefused, QStringLiteral("the reader refused the password"));
    });
    connect(&transport_, &ReaderTransport::readerError, this, [this](quint32 structInit) {
        dropped(State::Unreachable, QStringLiteral("the reader reports an error (Struct_init %1)")
                                        .arg(hexText(structInit, 8)));
    });
}

ReaderLink::~ReaderLink() = default;

QString ReaderLink::peer() const
{
    return QStringLiteral("%1 (%2:%3)")
        .arg(settings_.name, settings_.address.toString())
        .arg(settings_.port);
}

QString ReaderLink::open()
{
    return settings_.seenFile.isEmpty() ? QString() : seen_.open(settings_.seenFile);
}

void ReaderLink::start()
{
    if (state_ != State::Stopped)
        return;
    connectNow();
}

void ReaderLink::stop()
{
    retryTimer_.stop();
    connectTimer_.stop();
    loginTimer_.stop();
    // What was read already is handed on first.
    if (transport_.isActive())
        onReadyRead();
    transport_.abandon();
    setState(State::Stopped);
}

void ReaderLink::connectNow()
{
    tookRecord_ = false;
    notedOther_ = false;
    if (state_ == State::Stopped)
        setState(State::Connecting);
    connectTimer_.start(settings_.connectTimeoutMs);
    transport_.open(settings_.address, settings_.port);
}

void ReaderLink::onConnected()
{
    connectTimer_.stop();
    sinceConnected_.start();
    if (connections_++ > 0)
        ++reconnects_;
    QByteArray hello;
    if (!settings_.password.isEmpty())
        hello = loginMessageOf(settings_.password);
    hello.append(BufferCommand::make(CMD_GET_BUFFER).bytes());
    transport_.send(hello);
    // A field seen before the drop is not known any more: the list starts again, as the flash
    // tool's does at each connect.
    if (!tags_.empty()) {
        tags_.clear();
        emit tagsChanged();
    }
    // The reader answers a wrong password at once, and a right one not at all: with a password
    // the link is online from the first record, or after a moment without a refusal.
    if (settings_.password.isEmpty())
        loggedIn();
    else
        loginTimer_.start(loginGraceMs);
}

void ReaderLink::loggedIn()
{
    loginTimer_.stop();
    if (state_ == State::Online)
        return;
    if (state_ == State::Unreachable || state_ == State::PasswordRefused)
        emit note(QStringLiteral("%1: connected again").arg(peer()));
    setState(State::Online);
}

void ReaderLink::onReadyRead()
{
    const qint64 received = QDateTime::currentMSecsSinceEpoch();
    // A refusal or an error ends the loop: the transport has closed, and said so.
    while (const std::optional<QByteArrayView> record = transport_.nextRecord())
        take(*record, received);
    if (std::exchange(tagsChanged_, false))
        emit tagsChanged();
}

void ReaderLink::take(QByteArrayView bytes, qint64 receivedMsecs)
{
    if (!std::exchange(tookRecord_, true))
        loggedIn();
    const quint16 cmd = structCmdOf(bytes);
    if ((cmd != CMD_TAG_EVENT && cmd != CMD_GET_BUFFER) || bytes.size() != TagEventRecord::length) {
        if (!std::exchange(notedOther_, true))
            emit note(QStringLiteral("%1: a record that is no tag event (Struct_Cmd %2, "
                                     "Struct_Length %3) is not published; so are any more on "
                                     "this connection")
                          .arg(peer(), hexText(cmd, 4), hexText(structLengthOf(bytes), 4)));
        return;
    }
    TagEventRecord event;
    event.receive(bytes);
    const bool buffered = cmd == CMD_GET_BUFFER;
    const bool isNew = seen_.insert(SeenEvents::keyOf(event));
    // A live event is always passed on; one from the buffer only when it was not passed on yet.
    if (buffered && !isNew)
        return;
    ++events_;
    emit eventReceived(event, buffered, receivedMsecs);
    if (buffered)
        return;
    const quint64 tag = event.tagId();
    if (event.structAction() == 1) {
        tags_.push_back(tag);
        tagsChanged_ = true;
    } else if (event.structAction() == 0) {
        const auto end = std::remove(tags_.begin(), tags_.end(), tag);
        if (end != tags_.end()) {
            tags_.erase(end, tags_.end());
            tagsChanged_ = true;
        }
    }
}

void ReaderLink::dropped(State state, const QString& why)
{
    // Said once per end: the transport may report a close and its reason one after the other.
    if (retryTimer_.isActive() || state_ == State::Stopped)
        return;
    connectTimer_.stop();
    loginTimer_.stop();
    transport_.abandon();
    if (std::exchange(tagsChanged_, false))
        emit tagsChanged();
    // A connection that delivered records, or stood as long as the longest pause, was a good
    // one: the pause starts again from the first.
    if (tookRecord_ && state != State::PasswordRefused)
        pause_.reset();
    else if (sinceConnected_.isValid() &&
             sinceConnected_.elapsed() >= settings_.pause.longest.count())
        pause_.reset();
    sinceConnected_.invalidate();
    const bool wasReachable = state_ != State::Unreachable && state_ != State::PasswordRefused;
    const bool changed = state_ != state;
    if (state == State::Unreachable && (changed || unreachableSince_ == 0))
        unreachableSince_ = QDateTime::currentMSecsSinceEpoch();
    const auto pause = pause_.next();
    // Each drop and each return is said once; failed attempts in a row are not repeated.
    if (wasReachable || changed)
        emit note(QStringLiteral("%1: %2; trying again in %3 s")
                      .arg(peer(), why)
                      .arg(double(pause.count()) / 1000.0, 0, 'f', 1));
    setState(state);
    retryTimer_.start(pause);
}

void ReaderLink::setState(State state)
{
    if (state_ == state)
        return;
    if (state != State::Unreachable)
        unreachableSince_ = 0;
    state_ = state;
    emit stateChanged();
}

} // namespace dravion::bridge
