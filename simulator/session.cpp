/*
 * Serves one client connection: it checks the login, cuts the input into records for the answer
 * callback, and sends output in the manner the configured faults ask for. Input moves through the
 * stages Greeting, Login and Records, and ends in Closing. Output goes through send() into a queue
 * that pump() writes out, pausing after paced chunks. A close is requested by setting
 * outputClosed_ and takes place once queue and merge buffer are empty, so what was queued before
 * it still goes out.
 */
#include "simulator/session.h"

#include "protocol/valuetexts.h"

#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace dravion::sim {

namespace {

// A login that has not ended after this many bytes is not a password any client would send.
constexpr qsizetype loginLimit = 1024;

} // namespace

Session::Session(int id, QTcpSocket* socket, QByteArray password, const Faults& faults,
                 Answer answer, QObject* parent)
    : QObject(parent), id_(id), socket_(socket), password_(std::move(password)), faults_(faults),
      answer_(std::move(answer))
{
    // The session now owns the socket, which is deleted with it.
    socket_->setParent(this);
    // Every write leaves at once, as the Delivery cut it, instead of waiting for the client's
    // acknowledgement of the one before.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket_, &QTcpSocket::bytesWritten, this, &Session::resumeWhenWritten);
}

void Session::start()
{
    connect(socket_, &QTcpSocket::readyRead, this, [this] { takeBytes(socket_->readAll()); });
    connect(socket_, &QTcpSocket::disconnected, this, &Session::ended);
    if (password_.isEmpty())
        logIn();
}

void Session::takeBytes(QByteArrayView bytes)
{
    // Keeps all input, including what arrives while closing and is otherwise ignored.
    received_.append(bytes);
    while (!bytes.isEmpty()) {
        switch (stage_) {
        case Stage::Closing:
            return;
        case Stage::Greeting:
            // A record starts with Struct_init's low byte, always 0; a login with the first
            // character of the password, never 0.
            if (bytes.front() != 0) {
                // The byte is looked at but not consumed: the loop comes round and the next stage
                // gets it as its first.
                stage_ = Stage::Login;
            } else if (!password_.isEmpty()) {
                emit note(QStringLiteral("client %1: record before the login").arg(id_));
                refuse();
                return;
            } else {
                stage_ = Stage::Records;
            }
            break;
        case Stage::Login: {
            const qsizetype end = bytes.indexOf('\0');
            // Takes the terminating zero along and leaves the rest for the records. For "abc", a
            // zero and a record in one piece, end is 3 and 4 bytes are taken.
            const qsizetype taken = end < 0 ? bytes.size() : end + 1;
            login_.append(bytes.first(taken));
            bytes = bytes.sliced(taken);
            if (end >= 0) {
                takeLogin();
            } else if (login_.size() > loginLimit) {
                emit note(QStringLiteral("client %1: login without end").arg(id_));
                // Without a password there is nothing to refuse, so the connection closes with no
                // refusal sent.
                if (password_.isEmpty())
                    closeForGood();
                else
                    refuse();
                return;
            }
            break;
        }
        case Stage::Records: {
            const QList<Framer::Frame> frames = framer_.feed(bytes);
            for (const Framer::Frame& frame : frames) {
                if (frame.kind != Framer::Kind::Record) {
                    emit note(QStringLiteral("client %1: Struct_init %2 in a record, closing")
                                  .arg(id_)
                                  .arg(hexText(frame.structInit, 8)));
                    closeForGood();
                    return;
                }
                records_.append(frame.record.toByteArray());
                answer_(*this, frame.record);
                // The callback may have closed the session; the remaining frames are then neither
                // kept nor answered.
                if (stage_ == Stage::Closing)
                    return;
            }
            return;
        }
        }
    }
}

void Session::takeLogin()
{
    // A client may send a login although none is needed: it is read up to its zero and ignored.
    // start() has already logged the session in.
    if (password_.isEmpty()) {
        stage_ = Stage::Records;
        return;
    }
    // chopped(1) drops the terminating zero before the comparison.
    if (login_.chopped(1) != password_) {
        emit note(QStringLiteral("client %1: wrong password").arg(id_));
        refuse();
        return;
    }
    stage_ = Stage::Records;
    logIn();
}

void Session::refuse()
{
    stage_ = Stage::Closing;
    // Must come before closeWhenSent(), after which send() drops everything.
    send(passwordRefusal().bytes());
    closeWhenSent();
    emit refused();
}

void Session::logIn()
{
    loggedIn_ = true;
}

void Session::closeForGood()
{
    stage_ = Stage::Closing;
    closeWhenSent();
}

void Session::send(QByteArray bytes)
{
    if (outputClosed_ || faults_.silent)
        return;
    if (faults_.closeMidRecord) {
        const qsizetype keep = *faults_.closeMidRecord;
        // A negative count means half: 20 bytes are cut to 10. A count beyond the size leaves the
        // bytes whole. Either way this is the last output, and the connection closes after it.
        bytes.truncate(keep < 0 ? bytes.size() / 2 : keep);
        outputClosed_ = true;
    }
    // Bytes still waiting to be merged were sent earlier, so they go into the queue ahead of
    // these.
    if (faults_.delivery != Delivery::Merged)
        moveMergedToQueue();
    switch (faults_.delivery) {
    case Delivery::Whole:
        queue_.append({bytes, false});
        break;
    case Delivery::Paced:
        queue_.append({bytes, true, faults_.gap});
        break;
    case Delivery::ByteAtATime:
        for (const char byte : std::as_const(bytes))
            queue_.append({QByteArray(1, byte), true, faults_.gap});
        break;
    case Delivery::Merged:
        merged_.append(bytes);
        // One timer serves all sends until it fires; they then leave as a single chunk.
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

void Session::closeWhenSent()
{
    outputClosed_ = true;
    closeIfDrained();
}

void Session::reset()
{
    outputClosed_ = true;
    queue_.clear();
    merged_.clear();
    // Without lingering, closing the socket sends an RST instead of a FIN.
    const linger noLinger{1, 0};
    ::setsockopt(int(socket_->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                 sizeof noLinger);
    // The option has to be set before this, while the descriptor still exists.
    socket_->abort();
}

void Session::abort()
{
    socket_->abort();
}

void Session::moveMergedToQueue()
{
    if (!merged_.isEmpty())
        queue_.append({std::exchange(merged_, {}), false});
}

void Session::pump()
{
    if (socket_->state() != QAbstractSocket::ConnectedState) {
        queue_.clear();
        return;
    }
    while (!waiting_ && !queue_.isEmpty()) {
        const Chunk chunk = queue_.takeFirst();
        // An output cut to 0 bytes has nothing to write or to pace.
        if (chunk.bytes.isEmpty())
            continue;
        socket_->write(chunk.bytes);
        // Hands the bytes to the system now, so that they do not gather with the next chunk in the
        // socket's own buffer.
        socket_->flush();
        emit wrote(chunk.bytes);
        if (chunk.paced) {
            waiting_ = true;
            gap_ = chunk.gap;
            // flush() may have written everything and signalled it before waiting_ was set.
            // Without this call no further signal might come and the queue would stand still.
            resumeWhenWritten();
        }
    }
    closeIfDrained();
}

// Resumes one event-loop turn (or the chunk's gap) after the paced chunk has left, so that the
// client reads it on its own before the next one arrives.
void Session::resumeWhenWritten()
{
    // bytesWritten may come several times for one chunk; resumeScheduled_ keeps that to one timer,
    // and bytes still unwritten leave it to a later signal.
    if (!waiting_ || resumeScheduled_ || socket_->bytesToWrite() > 0)
        return;
    resumeScheduled_ = true;
    QTimer::singleShot(gap_, this, [this] {
        resumeScheduled_ = false;
        waiting_ = false;
        pump();
    });
}

void Session::closeIfDrained()
{
    // waiting_ counts too, so the gap after the last paced chunk passes before the connection
    // closes.
    if (outputClosed_ && !waiting_ && queue_.isEmpty() && merged_.isEmpty() &&
        socket_->state() == QAbstractSocket::ConnectedState)
        socket_->disconnectFromHost();
}

} // namespace dravion::sim
