#include "simulator/clientsession.h"

#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace dravion::sim {

namespace {

// A login that has not ended after this many bytes is not a password any client would send.
constexpr qsizetype loginLimit = 1024;

// The most the session takes from its socket at a time: what the socket holds for it, so that
// a client that sends without end is read from in turns with every other.
constexpr qsizetype readPiece = 64 * 1024;

} // namespace

std::chrono::milliseconds RefusalThrottle::refuse(const QHostAddress& address)
{
    if (!clock_.isValid())
        clock_.start();
    const qint64 now = clock_.elapsed();
    auto it = failures_.find(address);
    if (it != failures_.end() && now - it->lastMs > forget.count())
        it->count = 0;
    if (it == failures_.end()) {
        if (failures_.size() >= addressLimit)
            forgetQuiet(now);
        it = failures_.insert(address, {});
    }
    it->lastMs = now;
    const int earlier = it->count++;
    if (earlier == 0)
        return std::chrono::milliseconds(0);
    // Doubling from `first`, without overflowing on a long run of failures.
    std::chrono::milliseconds delay = first;
    for (int i = 1; i < earlier && delay < most; ++i)
        delay *= 2;
    return std::min(delay, most);
}

void RefusalThrottle::forgetQuiet(qint64 nowMs)
{
    failures_.removeIf(
        [&](const auto& entry) { return nowMs - entry.value().lastMs > forget.count(); });
    // All of them recent: the oldest half goes.
    if (failures_.size() >= addressLimit) {
        QList<qint64> times;
        for (const Failures& f : std::as_const(failures_))
            times.append(f.lastMs);
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        const qint64 median = times[times.size() / 2];
        failures_.removeIf([&](const auto& entry) { return entry.value().lastMs <= median; });
    }
}

ClientSession::ClientSession(int id, QTcpSocket* socket, SessionRules& rules, Answer answer,
                             QObject* parent)
    : QObject(parent), id_(id), socket_(socket), rules_(rules), answer_(std::move(answer))
{
    socket_->setParent(this);
    // Every write leaves at once, as the Delivery cut it, instead of waiting for the client's
    // acknowledgement of the one before.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket_->setReadBufferSize(readPiece);
    connect(socket_, &QTcpSocket::bytesWritten, this, &ClientSession::onBytesWritten);
    loginTimer_.setSingleShot(true);
    connect(&loginTimer_, &QTimer::timeout, this, &ClientSession::loginTimedOut);
}

void ClientSession::start()
{
    connect(socket_, &QTcpSocket::readyRead, this, &ClientSession::takeInput);
    connect(socket_, &QTcpSocket::disconnected, this, &ClientSession::ended);
    if (rules_.password.isEmpty())
        logIn();
    else if (rules_.loginTimeout.count() > 0)
        loginTimer_.start(rules_.loginTimeout);
    // Bytes that came with the connection.
    if (socket_->bytesAvailable() > 0)
        takeInput();
}

qsizetype ClientSession::unsentBytes() const
{
    return queuedBytes_ + socket_->bytesToWrite();
}

qsizetype ClientSession::heldBytes() const
{
    return unsentBytes() + received_.size() + keptRecordBytes_ + login_.size() +
           framer_.bufferedBytes() + socket_->bytesAvailable();
}

void ClientSession::note(Log::Kind kind, quint64 detail)
{
    if (rules_.log)
        rules_.log->add(id_, kind, detail);
}

void ClientSession::keep(QByteArrayView bytes, QByteArray& into)
{
    if (rules_.keepReceived && into.size() < keptLimit)
        into.append(bytes.first(std::min(bytes.size(), keptLimit - into.size())));
}

// Takes what the socket holds, unless the client is held back.
void ClientSession::takeInput()
{
    resumeQueued_ = false;
    if (held_)
        return;
    // Records left from before the client was held back go first.
    takeFrames();
    if (held_)
        return;
    const QByteArray bytes = socket_->read(readPiece);
    if (!bytes.isEmpty())
        takeBytes(bytes);
}

void ClientSession::takeBytes(QByteArrayView bytes)
{
    keep(bytes, received_);
    while (!bytes.isEmpty()) {
        switch (stage_) {
        case Stage::Closing:
            return;
        case Stage::Greeting:
            // A record starts with Struct_init's low byte, always 0; a login with the first
            // character of the password, never 0.
            if (bytes.front() != 0) {
                stage_ = Stage::Login;
            } else if (!rules_.password.isEmpty()) {
                note(Log::Kind::RecordBeforeLogin);
                refuse();
                return;
            } else {
                stage_ = Stage::Records;
            }
            break;
        case Stage::Login: {
            const qsizetype end = bytes.indexOf('\0');
            const qsizetype taken = end < 0 ? bytes.size() : end + 1;
            login_.append(bytes.first(taken));
            bytes = bytes.sliced(taken);
            if (end >= 0) {
                takeLogin();
            } else if (login_.size() > loginLimit) {
                note(Log::Kind::LoginWithoutEnd);
                if (rules_.password.isEmpty())
                    closeForGood();
                else
                    refuse();
                return;
            }
            break;
        }
        case Stage::Records:
            framer_.append(bytes);
            takeFrames();
            return;
        }
    }
}

void ClientSession::takeFrames()
{
    while (stage_ == Stage::Records && !held_) {
        const std::optional<Framer::Frame> frame = framer_.next();
        if (!frame)
            return;
        if (frame->kind != Framer::Kind::Record) {
            note(Log::Kind::BadStructInit, frame->structInit);
            closeForGood();
            return;
        }
        if (rules_.keepReceived && keptRecordBytes_ + frame->record.size() <= keptLimit) {
            records_.append(frame->record.toByteArray());
            keptRecordBytes_ += frame->record.size();
        }
        answer_(*this, frame->record);
        if (!hasRoom() && stage_ == Stage::Records) {
            held_ = true;
            note(Log::Kind::NotReading, quint64(rules_.unsentLimit));
        }
    }
}

void ClientSession::takeLogin()
{
    const QByteArray login = std::exchange(login_, {});
    if (rules_.password.isEmpty()) {
        stage_ = Stage::Records;
        return;
    }
    if (login.chopped(1) != rules_.password) {
        note(Log::Kind::WrongPassword);
        refuse();
        return;
    }
    stage_ = Stage::Records;
    logIn();
}

void ClientSession::refuse()
{
    stage_ = Stage::Closing;
    loginTimer_.stop();
    const std::chrono::milliseconds delay = rules_.throttle.refuse(socket_->peerAddress());
    if (delay.count() == 0)
        sendRefusal();
    else
        QTimer::singleShot(delay, this, &ClientSession::sendRefusal);
}

void ClientSession::sendRefusal()
{
    send(passwordRefusal().bytes());
    closeWhenSent();
    emit refused();
}

void ClientSession::logIn()
{
    loginTimer_.stop();
    if (!rules_.password.isEmpty())
        rules_.throttle.passed(socket_->peerAddress());
    loggedIn_ = true;
    emit loggedIn();
}

void ClientSession::loginTimedOut()
{
    if (stage_ != Stage::Greeting && stage_ != Stage::Login)
        return;
    note(Log::Kind::LoginTimedOut, quint64(rules_.loginTimeout.count()));
    closeForGood();
}

void ClientSession::closeForGood()
{
    stage_ = Stage::Closing;
    framer_.reset();
    closeWhenSent();
}

void ClientSession::send(QByteArray bytes, qsizetype piece)
{
    const Faults& faults = rules_.faults;
    if (outputClosed_ || faults.silent)
        return;
    if (faults.closeMidRecord) {
        const qsizetype keep = *faults.closeMidRecord;
        bytes.truncate(keep < 0 ? bytes.size() / 2 : keep);
        outputClosed_ = true;
    }
    if (faults.delivery != Delivery::Merged)
        moveMergedToQueue();
    queuedBytes_ += bytes.size();
    switch (faults.delivery) {
    case Delivery::Whole:
        queue_.append({bytes, 0, piece});
        break;
    case Delivery::Paced:
        queue_.append({bytes, 0, piece, true, faults.gap});
        break;
    case Delivery::ByteAtATime:
        queue_.append({bytes, 0, 1, true, faults.gap});
        break;
    case Delivery::Merged:
        merged_.append(bytes);
        if (!mergeScheduled_) {
            mergeScheduled_ = true;
            QTimer::singleShot(0, this, [this] {
                mergeScheduled_ = false;
                moveMergedToQueue();
                pump();
            });
        }
        return;
    }
    pump();
}

void ClientSession::closeWhenSent()
{
    outputClosed_ = true;
    closeIfDrained();
}

void ClientSession::reset()
{
    outputClosed_ = true;
    queue_.clear();
    merged_.clear();
    queuedBytes_ = 0;
    // Without lingering, closing the socket sends an RST instead of a FIN.
    const linger noLinger{1, 0};
#ifdef Q_OS_WIN
    ::setsockopt(SOCKET(socket_->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char*>(&noLinger), sizeof noLinger);
#else
    ::setsockopt(int(socket_->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                 sizeof noLinger);
#endif
    socket_->abort();
}

void ClientSession::abort()
{
    socket_->abort();
}

void ClientSession::moveMergedToQueue()
{
    if (!merged_.isEmpty())
        queue_.append({std::exchange(merged_, {})});
}

void ClientSession::pump()
{
    if (socket_->state() != QAbstractSocket::ConnectedState) {
        queue_.clear();
        merged_.clear();
        queuedBytes_ = 0;
        return;
    }
    while (!waiting_ && !queue_.isEmpty()) {
        Chunk& chunk = queue_.first();
        const qsizetype left = chunk.bytes.size() - chunk.at;
        const qsizetype count = chunk.piece > 0 ? std::min(chunk.piece, left) : left;
        // A whole chunk goes to the socket as it is, sharing its bytes.
        const QByteArray bytes =
            count == chunk.bytes.size() ? chunk.bytes : chunk.bytes.sliced(chunk.at, count);
        const bool paced = chunk.paced;
        const std::chrono::milliseconds gap = chunk.gap;
        chunk.at += count;
        queuedBytes_ -= count;
        if (chunk.at == chunk.bytes.size())
            queue_.removeFirst();
        if (bytes.isEmpty())
            continue;
        socket_->write(bytes);
        socket_->flush();
        emit wrote(bytes);
        if (paced) {
            waiting_ = true;
            gap_ = gap;
            resumeWhenWritten();
        }
    }
    closeIfDrained();
}

void ClientSession::onBytesWritten()
{
    resumeWhenWritten();
    if (held_ && hasRoom()) {
        held_ = false;
        // Not from within the write that made the room: that may be in the middle of an answer.
        if (!resumeQueued_) {
            resumeQueued_ = true;
            QMetaObject::invokeMethod(this, &ClientSession::takeInput, Qt::QueuedConnection);
        }
    }
    emit taken();
}

// Resumes one event-loop turn (or the chunk's gap) after the paced chunk has left, so that the
// client reads it on its own before the next one arrives.
void ClientSession::resumeWhenWritten()
{
    if (!waiting_ || resumeScheduled_ || socket_->bytesToWrite() > 0)
        return;
    resumeScheduled_ = true;
    QTimer::singleShot(gap_, this, [this] {
        resumeScheduled_ = false;
        waiting_ = false;
        pump();
    });
}

void ClientSession::closeIfDrained()
{
    if (outputClosed_ && !waiting_ && queue_.isEmpty() && merged_.isEmpty() &&
        socket_->state() == QAbstractSocket::ConnectedState)
        socket_->disconnectFromHost();
}

} // namespace dravion::sim
