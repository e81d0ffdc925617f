#include "simulator/simulator.h"

#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "protocol/framer.h"
#include "protocol/valuetexts.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace dravion::sim {

namespace {

// A login that has not ended after this many bytes is not a password any client would send.
constexpr qsizetype loginLimit = 1024;

// Readflash answer, 17 + n bytes:
//   0  MessageHead  8   Struct_Cmd 0x0320, Struct_Length 17 + n
//   8  TAG_ID       8
//  16  result       1   a FlashResult
//  17  data         n   the flash bytes from the first one
class ReadFlashReply : public ReadFlashAnswer
{
public:
    static ReadFlashReply make(quint64 tagId, quint8 result, QByteArrayView data, quint32 init)
    {
        Q_ASSERT(data.size() <= FLASH_DATA_SIZE);
        ReadFlashReply r;
        r.setHead(CMD_READFLASH, quint16(dataOffset + data.size()), init);
        r.put<quint64>(8, tagId);
        r.put<quint8>(16, result);
        for (qsizetype i = 0; i < data.size(); ++i)
            r.put<quint8>(dataOffset + i, quint8(data[i]));
        return r;
    }
    QByteArray message() const { return bytes(structLength()); }
};

// Writeflash answer, 17 bytes: the MessageHead (Struct_Cmd 0x0321), TAG_ID at 8, the result at 16.
class WriteFlashReply : public WriteFlashAnswer
{
public:
    static WriteFlashReply make(quint64 tagId, quint8 result, quint32 init)
    {
        WriteFlashReply r;
        r.setHead(CMD_WRITEFLASH, quint16(size), init);
        r.put<quint64>(8, tagId);
        r.put<quint8>(16, result);
        return r;
    }
};

// The answer as it goes out. Cut short by the faults, it stays a record of its own: its
// Struct_Length tells the cut length (once the head is whole), so a client takes it as a complete
// answer that lacks bytes, not as the start of a longer one.
template <typename Reply> QByteArray flashAnswer(Reply reply, const Faults& faults)
{
    const qsizetype full = reply.structLength();
    if (!faults.flashAnswerBytes || *faults.flashAnswerBytes >= full)
        return reply.bytes(full);
    const qsizetype cut = std::max<qsizetype>(0, *faults.flashAnswerBytes);
    if (cut >= HEAD_SIZE)
        reply.setHead(reply.structCmd(), quint16(cut), reply.structInit());
    return reply.bytes(cut);
}

} // namespace

// One client's connection: where its input stands (login, then records) and its output, cut into
// writes as the Delivery asks.
class Session : public QObject
{
public:
    enum class Stage
    {
        Greeting,
        Login,
        Records,
        Closing
    };

    using WriteObserver = std::function<void(const QByteArray&)>;

    Session(int id, QTcpSocket* socket, WriteObserver wrote, QObject* parent)
        : QObject(parent), id_(id), socket_(socket), wrote_(std::move(wrote))
    {
        socket_->setParent(this);
        connect(socket_, &QTcpSocket::bytesWritten, this, &Session::resumeWhenWritten);
    }

    int id() const { return id_; }
    QTcpSocket* socket() const { return socket_; }

    void send(QByteArray bytes, const Faults& faults)
    {
        if (outputClosed_ || faults.silent)
            return;
        if (faults.closeMidRecord) {
            const qsizetype keep = *faults.closeMidRecord;
            bytes.truncate(keep < 0 ? bytes.size() / 2 : keep);
            outputClosed_ = true;
        }
        if (faults.delivery != Delivery::Merged)
            moveMergedToQueue();
        switch (faults.delivery) {
        case Delivery::Whole:
            queue_.append({bytes, false});
            break;
        case Delivery::Paced:
            queue_.append({bytes, true, faults.gap});
            break;
        case Delivery::ByteAtATime:
            for (const char byte : std::as_const(bytes))
                queue_.append({QByteArray(1, byte), true, faults.gap});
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

    // Accepts no more output and closes the connection once what is queued has been written.
    void closeWhenSent()
    {
        outputClosed_ = true;
        closeIfDrained();
    }

    // Drops what is queued and resets the connection: without lingering, closing the socket
    // sends an RST instead of a FIN.
    void reset()
    {
        outputClosed_ = true;
        queue_.clear();
        merged_.clear();
        const linger noLinger{1, 0};
        ::setsockopt(int(socket_->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                     sizeof noLinger);
        socket_->abort();
    }

    Stage stage = Stage::Greeting;
    bool loggedIn = false;
    QByteArray login;
    QByteArray received;
    QList<QByteArray> records;
    Framer framer;

private:
    struct Chunk
    {
        QByteArray bytes;
        bool paced;                       // the next chunk waits until this one is written
        std::chrono::milliseconds gap{0}; // and then this long
    };

    void moveMergedToQueue()
    {
        if (!merged_.isEmpty())
            queue_.append({std::exchange(merged_, {}), false});
    }

    void pump()
    {
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            queue_.clear();
            return;
        }
        while (!waiting_ && !queue_.isEmpty()) {
            const Chunk chunk = queue_.takeFirst();
            if (chunk.bytes.isEmpty())
                continue;
            socket_->write(chunk.bytes);
            socket_->flush();
            wrote_(chunk.bytes);
            if (chunk.paced) {
                waiting_ = true;
                gap_ = chunk.gap;
                resumeWhenWritten();
            }
        }
        closeIfDrained();
    }

    // Resumes one event-loop turn (or the chunk's gap) after the paced chunk has left, so that
    // the client reads it on its own before the next one arrives.
    void resumeWhenWritten()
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

    void closeIfDrained()
    {
        if (outputClosed_ && !waiting_ && queue_.isEmpty() && merged_.isEmpty() &&
            socket_->state() == QAbstractSocket::ConnectedState)
            socket_->disconnectFromHost();
    }

    int id_;
    QTcpSocket* socket_;
    WriteObserver wrote_;
    QList<Chunk> queue_;
    QByteArray merged_;
    bool mergeScheduled_ = false;
    bool waiting_ = false;
    std::chrono::milliseconds gap_{0};
    bool resumeScheduled_ = false;
    bool outputClosed_ = false;
};

Simulator::Simulator(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), faults_(options_.faults),
      world_(options_.bufferLimit), server_(new QTcpServer(this))
{
    started_.start();
    connect(server_, &QTcpServer::newConnection, this, &Simulator::acceptClients);
    for (qsizetype i = 0; i < options_.prefillBuffer; ++i) {
        const quint64 tag = DEMO_TAGS[std::size_t(i / 2) % DEMO_TAGS.size()];
        world_.buffer(
            TagEventRecord::make(CMD_TAG_EVENT, i % 2 == 0 ? 1 : 0, tag, quint64(i) * 1000));
    }
}

Simulator::~Simulator()
{
    // Without signals: whoever listens may be half gone by now.
    const auto sessions = std::exchange(sessions_, {});
    qDeleteAll(sessions);
}

bool Simulator::listen()
{
    try {
        passwordBytes_ = encodeCodePage(options_.password, QStringLiteral("The password"));
    } catch (const Failure& failure) {
        errorString_ = failure.text();
        return false;
    }
    if (!server_->listen(options_.address, options_.port)) {
        errorString_ = server_->errorString();
        return false;
    }
    return true;
}

QHostAddress Simulator::serverAddress() const
{
    return server_->serverAddress();
}

quint16 Simulator::serverPort() const
{
    return server_->serverPort();
}

void Simulator::close()
{
    server_->close();
    const auto sessions = sessions_;
    for (Session* s : sessions)
        s->socket()->abort();
}

bool Simulator::enterTag(quint64 tagId)
{
    if (!world_.enter(tagId))
        return false;
    const TagEventRecord event = makeEvent(CMD_TAG_EVENT, 1, tagId);
    world_.buffer(event);
    broadcastEvent(event);
    return true;
}

bool Simulator::leaveTag(quint64 tagId)
{
    if (!world_.leave(tagId))
        return false;
    const TagEventRecord event = makeEvent(CMD_TAG_EVENT, 0, tagId);
    world_.buffer(event);
    broadcastEvent(event);
    return true;
}

bool Simulator::setFlash(quint64 tagId, QByteArrayView bytes, qsizetype offset)
{
    return world_.writeFlash(tagId, offset, bytes);
}

void Simulator::sendEvent(quint16 cmd, quint8 action, quint64 tagId)
{
    broadcastEvent(makeEvent(cmd, action, tagId));
}

void Simulator::sendRaw(QByteArrayView bytes)
{
    const auto sessions = sessions_;
    for (Session* s : sessions)
        s->send(bytes.toByteArray(), faults_);
}

void Simulator::closeClients()
{
    const auto sessions = sessions_;
    for (Session* s : sessions)
        s->closeWhenSent();
}

void Simulator::resetClients()
{
    const auto sessions = sessions_;
    for (Session* s : sessions)
        s->reset();
}

int Simulator::loggedInCount() const
{
    return int(std::count_if(sessions_.cbegin(), sessions_.cend(),
                             [](const Session* s) { return s->loggedIn; }));
}

bool Simulator::isLoggedIn(int client) const
{
    const Session* s = session(client);
    return s && s->loggedIn;
}

QByteArray Simulator::loginBytes(int client) const
{
    const Session* s = session(client);
    return s ? s->login : QByteArray();
}

QByteArray Simulator::receivedBytes(int client) const
{
    const Session* s = session(client);
    return s ? s->received : QByteArray();
}

QList<QByteArray> Simulator::receivedRecords(int client) const
{
    const Session* s = session(client);
    return s ? s->records : QList<QByteArray>();
}

void Simulator::acceptClients()
{
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // Every write leaves at once, as the Delivery cut it, instead of waiting for the
        // client's acknowledgement of the one before.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const int id = nextClient_++;
        auto* s = new Session(
            id, socket, [this, id](const QByteArray& bytes) { emit wrote(id, bytes); }, this);
        sessions_.insert(id, s);
        connect(socket, &QTcpSocket::readyRead, s, [this, s] {
            const QByteArray bytes = s->socket()->readAll();
            takeBytes(*s, bytes);
        });
        connect(socket, &QTcpSocket::disconnected, s, [this, id] { dropClient(id); });
        emit clientConnected(id);
        if (passwordBytes_.isEmpty())
            logIn(*s);
    }
}

void Simulator::dropClient(int client)
{
    Session* s = sessions_.take(client);
    if (!s)
        return;
    s->deleteLater();
    emit clientDisconnected(client);
}

void Simulator::takeBytes(Session& s, QByteArrayView bytes)
{
    s.received.append(bytes);
    while (!bytes.isEmpty()) {
        switch (s.stage) {
        case Session::Stage::Closing:
            return;
        case Session::Stage::Greeting:
            // A record starts with Struct_init's low byte, always 0; a login with the first
            // character of the password, never 0.
            if (bytes.front() != 0) {
                s.stage = Session::Stage::Login;
            } else if (!passwordBytes_.isEmpty()) {
                emit note(QStringLiteral("client %1: record before the login").arg(s.id()));
                refuse(s);
                return;
            } else {
                s.stage = Session::Stage::Records;
            }
            break;
        case Session::Stage::Login: {
            const qsizetype end = bytes.indexOf('\0');
            const qsizetype taken = end < 0 ? bytes.size() : end + 1;
            s.login.append(bytes.first(taken));
            bytes = bytes.sliced(taken);
            if (end >= 0) {
                takeLogin(s);
            } else if (s.login.size() > loginLimit) {
                emit note(QStringLiteral("client %1: login without end").arg(s.id()));
                if (passwordBytes_.isEmpty()) {
                    s.stage = Session::Stage::Closing;
                    s.closeWhenSent();
                } else {
                    refuse(s);
                }
                return;
            }
            break;
        }
        case Session::Stage::Records: {
            const QList<Framer::Frame> frames = s.framer.feed(bytes);
            for (const Framer::Frame& frame : frames) {
                if (frame.kind != Framer::Kind::Record) {
                    emit note(QStringLiteral("client %1: Struct_init %2 in a record, closing")
                                  .arg(s.id())
                                  .arg(hexText(frame.structInit, 8)));
                    s.stage = Session::Stage::Closing;
                    s.closeWhenSent();
                    return;
                }
                dispatch(s, frame.record);
                if (s.stage == Session::Stage::Closing)
                    return;
            }
            return;
        }
        }
    }
}

void Simulator::takeLogin(Session& s)
{
    emit loginReceived(s.id(), s.login);
    if (passwordBytes_.isEmpty()) {
        s.stage = Session::Stage::Records;
        return;
    }
    if (s.login.chopped(1) != passwordBytes_) {
        emit note(QStringLiteral("client %1: wrong password").arg(s.id()));
        refuse(s);
        return;
    }
    s.stage = Session::Stage::Records;
    logIn(s);
}

void Simulator::refuse(Session& s)
{
    BufferCommand refusal;
    refusal.setHead(0, HEAD_SIZE, PASS_MARK);
    s.stage = Session::Stage::Closing;
    s.send(refusal.bytes(), faults_);
    s.closeWhenSent();
    emit clientRefused(s.id());
}

void Simulator::logIn(Session& s)
{
    s.loggedIn = true;
    emit clientLoggedIn(s.id());
}

void Simulator::dispatch(Session& s, QByteArrayView record)
{
    s.records.append(record.toByteArray());
    emit recordReceived(s.id(), s.records.constLast());
    const quint16 cmd = structCmdOf(record);
    switch (cmd) {
    case CMD_GET_BUFFER:
        answerGetBuffer(s);
        break;
    case CMD_CLEAR_BUFFER:
        answerClearBuffer(s);
        break;
    case CMD_READFLASH:
        answerReadFlash(s, record);
        break;
    case CMD_WRITEFLASH:
        answerWriteFlash(s, record);
        break;
    default:
        emit note(QStringLiteral("client %1: command %2 ignored").arg(s.id()).arg(hexText(cmd, 4)));
        break;
    }
}

void Simulator::answerGetBuffer(Session& s)
{
    QByteArray all;
    for (TagEventRecord event : world_.buffered()) {
        event.setHead(CMD_GET_BUFFER, TagEventRecord::length, recordInit());
        if (faults_.bufferRecordPerWrite)
            s.send(event.bytes(), faults_);
        else
            all.append(event.bytes());
    }
    if (!all.isEmpty())
        s.send(all, faults_);
}

void Simulator::answerClearBuffer(Session& s)
{
    world_.clearBuffer();
    BufferCommand answer;
    answer.setHead(CMD_CLEAR_BUFFER, HEAD_SIZE, recordInit());
    s.send(answer.bytes(), faults_);
}

void Simulator::answerReadFlash(Session& s, QByteArrayView request)
{
    if (request.size() < ReadFlashRequest::size) {
        emit note(QStringLiteral("client %1: readflash of %2 bytes ignored")
                      .arg(s.id())
                      .arg(request.size()));
        return;
    }
    ReadFlashRequest r;
    r.receive(request);
    const quint64 tag = r.tagId();
    const quint32 init = recordInit();
    ReadFlashReply answer;
    if (!world_.isInField(tag))
        answer = ReadFlashReply::make(tag, FlashNoAnswer, {}, init);
    else if (r.byteCount() > World::flashSize)
        answer = ReadFlashReply::make(tag, FlashError, {}, init);
    else
        answer = ReadFlashReply::make(tag, FlashOk, world_.flash(tag).first(r.byteCount()), init);
    sendFlashAnswer(s, flashAnswer(answer, faults_));
}

void Simulator::answerWriteFlash(Session& s, QByteArrayView request)
{
    if (request.size() < WriteFlashRequest::dataOffset) {
        emit note(QStringLiteral("client %1: writeflash of %2 bytes ignored")
                      .arg(s.id())
                      .arg(request.size()));
        return;
    }
    WriteFlashRequest r;
    r.receive(request);
    const quint64 tag = r.tagId();
    const qsizetype count = r.byteCount();
    quint8 result = FlashOk;
    if (!world_.isInField(tag))
        result = FlashNoAnswer;
    // A Struct_Length that wrapped past 16 bits leaves the data short of byte_count.
    else if (count > World::flashSize || WriteFlashRequest::dataOffset + count > request.size())
        result = FlashError;
    const bool valid = result == FlashOk;
    result = faults_.writeResult.value_or(result);
    if (valid && result == FlashOk)
        world_.writeFlash(tag, 0, request.sliced(WriteFlashRequest::dataOffset, count));
    sendFlashAnswer(s, flashAnswer(WriteFlashReply::make(tag, result, recordInit()), faults_));
}

void Simulator::sendFlashAnswer(Session& s, const QByteArray& answer)
{
    if (!answer.isEmpty())
        s.send(answer, faults_);
}

void Simulator::broadcastEvent(const TagEventRecord& event)
{
    const QByteArray bytes = event.bytes();
    const auto sessions = sessions_;
    for (Session* s : sessions) {
        if (s->loggedIn)
            s->send(bytes, faults_);
    }
}

TagEventRecord Simulator::makeEvent(quint16 cmd, quint8 action, quint64 tagId) const
{
    TagEventRecord event = TagEventRecord::make(cmd, action, tagId, now());
    event.setHead(cmd, TagEventRecord::length, recordInit());
    return event;
}

quint64 Simulator::now() const
{
    return options_.clock ? options_.clock() : quint64(started_.elapsed());
}

} // namespace dravion::sim
