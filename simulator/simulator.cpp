#include "simulator/simulator.h"

#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "protocol/valuetexts.h"
#include "simulator/session.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace dravion::sim {

namespace {

// The answer as it goes out. Cut short by the faults, it stays a record of its own: its
// Struct_Length tells the cut length (once the head is whole), so a client takes it as a complete
// answer that lacks bytes, not as the start of a longer one.
QByteArray cutAnswer(QByteArray answer, const Faults& faults)
{
    if (!faults.flashAnswerBytes || *faults.flashAnswerBytes >= answer.size())
        return answer;
    const qsizetype cut = std::max<qsizetype>(0, *faults.flashAnswerBytes);
    answer.truncate(cut);
    if (cut >= HEAD_SIZE)
        qToLittleEndian<quint16>(quint16(cut), answer.data() + 6);
    return answer;
}

} // namespace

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
        s->abort();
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
        s->send(bytes.toByteArray());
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
                             [](const Session* s) { return s->isLoggedIn(); }));
}

QByteArray Simulator::receivedBytes(int client) const
{
    const Session* s = session(client);
    return s ? s->receivedBytes() : QByteArray();
}

QList<QByteArray> Simulator::receivedRecords(int client) const
{
    const Session* s = session(client);
    return s ? s->receivedRecords() : QList<QByteArray>();
}

void Simulator::acceptClients()
{
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        const int id = nextClient_++;
        auto* s = new Session(
            id, socket, passwordBytes_, faults_,
            [this](Session& session, QByteArrayView record) { answer(session, record); }, this);
        sessions_.insert(id, s);
        connect(s, &Session::wrote, this,
                [this, id](const QByteArray& bytes) { emit wrote(id, bytes); });
        connect(s, &Session::note, this, &Simulator::note);
        connect(s, &Session::refused, this, [this, id] { emit clientRefused(id); });
        connect(s, &Session::ended, this, [this, id] { dropClient(id); });
        emit clientConnected(id);
        s->start();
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

void Simulator::answer(Session& s, QByteArrayView record)
{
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
            s.send(event.bytes());
        else
            all.append(event.bytes());
    }
    if (!all.isEmpty())
        s.send(all);
}

void Simulator::answerClearBuffer(Session& s)
{
    world_.clearBuffer();
    s.send(BufferCommand::make(CMD_CLEAR_BUFFER, recordInit()).bytes());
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
    ReadFlashAnswer answer;
    if (!world_.isInField(tag))
        answer = ReadFlashAnswer::make(tag, FlashNoAnswer, {}, init);
    else if (r.byteCount() > World::flashSize)
        answer = ReadFlashAnswer::make(tag, FlashError, {}, init);
    else
        answer = ReadFlashAnswer::make(tag, FlashOk, world_.flash(tag).first(r.byteCount()), init);
    sendFlashAnswer(s, answer.message());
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
    sendFlashAnswer(s, WriteFlashAnswer::make(tag, result, recordInit()).bytes());
}

void Simulator::sendFlashAnswer(Session& s, QByteArray answer)
{
    answer = cutAnswer(std::move(answer), faults_);
    if (!answer.isEmpty())
        s.send(answer);
}

void Simulator::broadcastEvent(const TagEventRecord& event)
{
    const QByteArray bytes = event.bytes();
    const auto sessions = sessions_;
    for (Session* s : sessions) {
        if (s->isLoggedIn())
            s->send(bytes);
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
