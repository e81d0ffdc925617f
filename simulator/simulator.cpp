/*
 * Runs a reader on one TCP port: listen() prepares the password and the replay before it opens the
 * port, and acceptClient() wraps each new socket in a ClientSession. A session's complete records
 * come back through answer(), which picks a handler that reads or changes world_ and replies
 * through that same session. Field changes take the other way, through broadcastEvent() to all
 * sessions that are logged in and not replaying. The faults sit in rules_ and are looked up for
 * each answer, so setFaults() works on clients already connected. A session leaves sessions_ when
 * it ends and is deleted later from the event loop.
 */
#include "simulator/simulator.h"

#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "simulator/acceptor.h"
#include "simulator/clientsession.h"
#include "simulator/log.h"
#include "simulator/replay.h"

#include <QFileInfo>
#include <QMetaMethod>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace dravion::sim {

namespace {

// The answer as it goes out. Cut short by the faults, it stays a record of its own: its
// Struct_Length tells the cut length (once the head is whole), so a client takes it as a complete
// answer that lacks bytes, not as the start of a longer one.
QByteArray cutAnswer(QByteArray answer, const Faults& faults)
{
    // Without a limit, or with one the answer does not exceed, the record goes out untouched: a
    // limit of 20 on a 20-byte answer changes nothing.
    if (!faults.flashAnswerBytes || *faults.flashAnswerBytes >= answer.size())
        return answer;
    // A negative limit counts as 0, which leaves an empty array that sendFlashAnswer() does not
    // send.
    const qsizetype cut = std::max<qsizetype>(0, *faults.flashAnswerBytes);
    answer.truncate(cut);
    // Only Struct_Length is rewritten; the command and Struct_init are carried over from the old
    // head. With fewer than HEAD_SIZE bytes left there is no whole head to rewrite, and the
    // fragment keeps its original bytes.
    if (cut >= HEAD_SIZE) {
        BufferCommand head;
        head.receive(answer);
        head.setHead(head.structCmd(), quint16(cut), head.structInit());
        answer.replace(0, HEAD_SIZE, head.bytes());
    }
    return answer;
}

} // namespace

// The initializers follow the order of the members in the class: options_ comes before world_,
// which takes its limit from it, and log_ before acceptor_, which is given a reference to it.
// log_, acceptor_ and trim_ are children of this object, so QObject deletes them after the
// destructor's body has run.
Simulator::Simulator(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), log_(new Log(this)),
      rules_(std::make_unique<SessionRules>()), world_(options_.bufferLimit),
      acceptor_(new Acceptor(*log_, this)), trim_(new QTimer(this))
{
    // This is the zero point of now() when the options bring no clock.
    started_.start();
    // Started here so that releaseMemory() can ask for the elapsed time before the first trim has
    // happened.
    sinceTrim_.start();
    rules_->faults = options_.faults;
    rules_->unsentLimit = options_.unsentLimit;
    rules_->keepReceived = options_.keepReceived;
    rules_->loginTimeout = options_.loginTimeout;
    rules_->throttle.first = options_.refusalDelay;
    rules_->log = log_;
    connect(log_, &Log::line, this, &Simulator::note);
    connect(acceptor_, &Acceptor::accepted, this, &Simulator::acceptClient);
    trim_->setSingleShot(true);
    connect(trim_, &QTimer::timeout, this, [this] {
        sinceTrim_.restart();
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
    });
    // Events come in pairs, an enter and a leave of one tag, a second apart. Event 0 is the first
    // tag entering at 0, event 1 the same tag leaving at 1000, event 2 the second tag entering at
    // 2000; event 10 is back at the first tag. They go to the buffer only, so the field does not
    // change.
    for (qsizetype i = 0; i < options_.prefillBuffer; ++i) {
        const quint64 tag = DEMO_TAGS[std::size_t(i / 2) % DEMO_TAGS.size()];
        world_.buffer(
            TagEventRecord::make(CMD_TAG_EVENT, i % 2 == 0 ? 1 : 0, tag, quint64(i) * 1000));
    }
}

// The map is emptied before the sessions are deleted, so a late ended() finds no entry in
// dropClient() and emits nothing. Deleting them here, not in the QObject destructor, also means
// that trim_ still exists when their destroyed() signals reach releaseMemory().
Simulator::~Simulator()
{
    // Without signals: whoever listens may be half gone by now.
    const auto sessions = std::exchange(sessions_, {});
    qDeleteAll(sessions);
    // Those that ended and wait for their deletion too: what they hold may refer to the mapped
    // capture, which goes with the members.
    qDeleteAll(findChildren<ClientSession*>(Qt::FindDirectChildrenOnly));
}

bool Simulator::listen()
{
    // Reset first, so that a password or replay failure is not reported with the socket error of
    // an earlier call.
    listenError_ = QAbstractSocket::UnknownSocketError;
    try {
        rules_->password = encodeCodePage(options_.password, QStringLiteral("The password"));
    } catch (const Failure& failure) {
        errorString_ = failure.text();
        return false;
    }
    if (!options_.replayFile.isEmpty()) {
        const QFileInfo file(options_.replayFile);
        // Something that exists but is not a regular file is taken for a pipe and not read here,
        // as reading would use it up. A missing path does not count as a pipe and goes through the
        // check below.
        replayFromPipe_ = file.exists() && !file.isFile();
        if (!replayFromPipe_) {
            // A packet capture's session is put together once, into a capture file of our own
            // that is mapped: it goes away with the mapping's last use.
            CaptureSpool spool;
            if (!spool.open(errorString_))
                return false;
            replaySummary_ = CaptureSource::check(options_.replayFile, options_.replayChoice,
                                                  spool.device(), errorString_);
            if (!replaySummary_)
                return false;
            // An empty spool means that nothing had to be put together, so the replay file itself
            // is mapped.
            replayMapped_ = spool.device()->size() > 0
                                ? spool.map(errorString_)
                                : MappedCapture::map(options_.replayFile, errorString_);
            if (!replayMapped_)
                return false;
        }
    }
    // The port opens last: the first client must find the password and the mapped capture already
    // in place.
    if (!acceptor_->listen(options_.address, options_.port)) {
        listenError_ = acceptor_->error();
        errorString_ = acceptor_->errorString();
        return false;
    }
    return true;
}

QHostAddress Simulator::serverAddress() const
{
    return acceptor_->address();
}

quint16 Simulator::serverPort() const
{
    return acceptor_->port();
}

void Simulator::close()
{
    // Listening stops first, so that no new client joins while the present ones are dropped.
    acceptor_->close();
    // The loop runs over a copy because a session that ends during the call makes dropClient()
    // remove it from sessions_. The other loops that act on sessions copy the map for the same
    // reason.
    const auto sessions = sessions_;
    for (ClientSession* s : sessions)
        s->abort();
}

const Faults& Simulator::faults() const
{
    return rules_->faults;
}

// Replaces the whole set: a fault left at its default in the argument is switched off, not kept.
void Simulator::setFaults(const Faults& faults)
{
    rules_->faults = faults;
}

quint32 Simulator::recordInit() const
{
    return rules_->faults.recordInit.value_or(0);
}

bool Simulator::enterTag(quint64 tagId)
{
    // The field decides first, so a repeated enter neither buffers nor sends a second event.
    if (!world_.enter(tagId))
        return false;
    const TagEventRecord event = makeEvent(CMD_TAG_EVENT, 1, tagId);
    // The buffer and the live clients get the same record with the same timestamp. It is buffered
    // even when nobody is connected.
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

void Simulator::sendEvent(quint16 cmd, quint8 action, quint64 tagId,
                          std::optional<quint64> timestamp, quint8 filterset)
{
    broadcastEvent(makeEvent(cmd, action, tagId, timestamp, filterset));
}

void Simulator::sendRaw(QByteArrayView bytes)
{
    // The view's bytes belong to the caller, while output may wait in a queue; one owned copy is
    // made and passed to every session.
    const QByteArray shared = bytes.toByteArray();
    const auto sessions = sessions_;
    for (ClientSession* s : sessions)
        s->send(shared);
}

// The port stays open, so clients may connect again straight away; the same holds for
// resetClients().
void Simulator::closeClients()
{
    const auto sessions = sessions_;
    for (ClientSession* s : sessions)
        s->closeWhenSent();
}

void Simulator::resetClients()
{
    const auto sessions = sessions_;
    for (ClientSession* s : sessions)
        s->reset();
}

int Simulator::loggedInCount() const
{
    return int(std::count_if(sessions_.cbegin(), sessions_.cend(),
                             [](const ClientSession* s) { return s->isLoggedIn(); }));
}

// An id that is unknown or has disconnected gives an empty result, which looks the same as a
// client that sent nothing.
QByteArray Simulator::receivedBytes(int client) const
{
    const ClientSession* s = session(client);
    return s ? s->receivedBytes() : QByteArray();
}

QList<QByteArray> Simulator::receivedRecords(int client) const
{
    const ClientSession* s = session(client);
    return s ? s->receivedRecords() : QList<QByteArray>();
}

qsizetype Simulator::unsentBytes(int client) const
{
    const ClientSession* s = session(client);
    return s ? s->unsentBytes() : 0;
}

// A session that has ended is no longer counted, although its memory lasts until its deferred
// deletion.
qsizetype Simulator::heldBytes() const
{
    qsizetype held = 0;
    for (const ClientSession* s : sessions_)
        held += s->heldBytes();
    return held;
}

bool Simulator::isAcceptingPaused() const
{
    return acceptor_->isPaused();
}

int Simulator::failedAccepts() const
{
    return acceptor_->failedAccepts();
}

void Simulator::acceptClient(QTcpSocket* socket)
{
    // Ids are not reused, so one kept from an earlier signal cannot come to mean another client.
    const int id = nextClient_++;
    auto* s = new ClientSession(
        id, socket, *rules_,
        [this](ClientSession& session, QByteArrayView record) { answer(session, record); }, this);
    sessions_.insert(id, s);
    connect(s, &ClientSession::wrote, this,
            [this, id](const QByteArray& bytes) { emit wrote(id, bytes); });
    connect(s, &ClientSession::loggedIn, this, [this, id] { emit clientLoggedIn(id); });
    connect(s, &ClientSession::refused, this, [this, id] { emit clientRefused(id); });
    connect(s, &ClientSession::ended, this, [this, id] { dropClient(id); });
    // Tied to the actual deletion, not to ended(): at that point the session still holds its
    // memory.
    connect(s, &ClientSession::destroyed, this, &Simulator::releaseMemory);
    // Connected after the clientLoggedIn() relay, so listeners hear of the login before the replay
    // starts.
    if (!options_.replayFile.isEmpty())
        connect(s, &ClientSession::loggedIn, this, [this, s] { startReplay(*s); });
    log_->add(id, Log::Kind::Connected);
    emit clientConnected(id);
    // Must stay last. Without a password the client is logged in at once, and the map entry, the
    // connections and the clientConnected() signal have to come before that.
    s->start();
}

void Simulator::startReplay(ClientSession& s)
{
    // Set before the pipe check, so a client that finds the pipe already played still gets no live
    // events or answers.
    s.setReplaying();
    // A mapped capture skips this test and is played to each client from its own Playback.
    if (replayFromPipe_ && replayedBy_ >= 0) {
        log_->add(s.id(), Log::Kind::ReplayPlayedOnce, quint64(replayedBy_));
        return;
    }
    replayedBy_ = s.id();
    std::unique_ptr<CaptureFeed> feed;
    if (!replayMapped_)
        feed = std::make_unique<CaptureFeed>(options_.replayFile, options_.replayChoice);
    (new Playback(replayMapped_, std::move(feed), options_.replaySpeed, s, *log_))->start();
}

void Simulator::dropClient(int client)
{
    // take() gives null for an id already removed, so a second ended() does nothing.
    ClientSession* s = sessions_.take(client);
    if (!s)
        return;
    // Deferred because this runs inside a signal of the session itself, whose code is still on the
    // stack.
    s->deleteLater();
    log_->flush(client);
    log_->add(client, Log::Kind::Disconnected);
    emit clientDisconnected(client);
}

// A session's memory goes back to the system once it has gone: the allocator keeps freed memory
// for itself unless asked to return it. At most once a second, however many sessions end.
void Simulator::releaseMemory()
{
    // Sessions that end while the timer runs share its one trim. If the last trim was 300 ms ago
    // the wait is 700 ms; if it was 5 s ago, the wait is 0 and the trim comes on the next turn of
    // the event loop.
    if (!trim_->isActive())
        trim_->start(std::max<qint64>(0, 1000 - sinceTrim_.elapsed()));
}

void Simulator::answer(ClientSession& s, QByteArrayView record)
{
    // A copy of every record only for whoever listens: a client may send millions.
    static const QMetaMethod received = QMetaMethod::fromSignal(&Simulator::recordReceived);
    if (isSignalConnected(received))
        emit recordReceived(s.id(), record.toByteArray());
    const quint16 cmd = structCmdOf(record);
    // Checked after recordReceived(), so listeners still see what a replaying client sends.
    if (s.isReplaying()) {
        log_->add(s.id(), Log::Kind::NotAnsweredInReplay, cmd);
        return;
    }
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
        log_->add(s.id(), Log::Kind::UnknownCommand, cmd);
        break;
    }
}

// The buffer is held as the answer goes out, so an answer shares it instead of building one. A
// Struct_init other than 0 makes one copy, in one buffer, which every answer shares until the
// buffer or the Struct_init changes.
void Simulator::answerGetBuffer(ClientSession& s)
{
    // An empty buffer gets no reply at all, so a client cannot wait for one as a sign of the end.
    QByteArray answer = world_.bufferedBytes();
    if (answer.isEmpty())
        return;
    if (const quint32 init = recordInit(); init != 0) {
        // The null test covers the first use and a dropped copy, where the stored Struct_init and
        // revision say nothing about the bytes.
        if (stamped_.isNull() || stampedInit_ != init ||
            stampedRevision_ != world_.bufferRevision()) {
            // data() detaches the array, so the stamping leaves the World's own bytes as they are.
            // Each record begins with its Struct_init, hence one write per record size.
            char* records = answer.data();
            for (qsizetype at = 0; at < answer.size(); at += TagEventRecord::size)
                qToLittleEndian<quint32>(init, records + at);
            stamped_ = answer;
            stampedInit_ = init;
            stampedRevision_ = world_.bufferRevision();
        }
        answer = stamped_;
    } else {
        // With Struct_init 0 the World's bytes serve as they are, so the stamped copy is let go.
        stamped_ = {};
    }
    // Paced, each record is its own write, as every other record the reader sends.
    const bool perRecord =
        rules_->faults.bufferRecordPerWrite || rules_->faults.delivery == Delivery::Paced;
    s.send(answer, perRecord ? TagEventRecord::size : 0);
}

void Simulator::answerClearBuffer(ClientSession& s)
{
    world_.clearBuffer();
    // Frees the copy now instead of at the next get-buffer request.
    stamped_ = {};
    s.send(BufferCommand::make(CMD_CLEAR_BUFFER, recordInit()).bytes());
}

void Simulator::answerReadFlash(ClientSession& s, QByteArrayView request)
{
    // A request without all its fields is logged and left unanswered, since its tag and count
    // cannot be read.
    if (request.size() < ReadFlashRequest::size) {
        log_->add(s.id(), Log::Kind::ShortReadFlash, quint64(request.size()));
        return;
    }
    ReadFlashRequest r;
    r.receive(request);
    const quint64 tag = r.tagId();
    const quint32 init = recordInit();
    quint8 result = FlashOk;
    if (!world_.isInField(tag))
        result = FlashNoAnswer;
    else if (r.byteCount() > World::flashSize)
        result = FlashError;
    // Remembers the real outcome before a fault replaces the code. Flash bytes go out only if both
    // are 0: a forced 0 for an absent tag gives code 0 without data, and a forced 4 for a present
    // tag also gives none.
    const bool valid = result == FlashOk;
    result = rules_->faults.readResult.value_or(result);
    const ReadFlashAnswer answer = ReadFlashAnswer::make(
        tag, result,
        valid && result == FlashOk ? world_.flash(tag).first(r.byteCount()) : QByteArray(), init);
    sendFlashAnswer(s, answer.message());
}

void Simulator::answerWriteFlash(ClientSession& s, QByteArrayView request)
{
    // Only the fixed part is required here; whether the data is complete is checked against
    // byte_count below.
    if (request.size() < WriteFlashRequest::dataOffset) {
        log_->add(s.id(), Log::Kind::ShortWriteFlash, quint64(request.size()));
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
    result = rules_->faults.writeResult.value_or(result);
    // The flash changes only if the request was valid and the code sent is 0, so a forced error
    // stores nothing, and a forced 0 for an absent tag reports success without a write.
    if (valid && result == FlashOk)
        world_.writeFlash(tag, 0, request.sliced(WriteFlashRequest::dataOffset, count));
    sendFlashAnswer(s, WriteFlashAnswer::make(tag, result, recordInit()).bytes());
}

void Simulator::sendFlashAnswer(ClientSession& s, QByteArray answer)
{
    // Runs before the send, so the event is queued ahead of the answer. It changes the field and
    // the buffer like any other enter, and goes out even if the answer is then cut to nothing.
    if (rules_->faults.enterBeforeFlashAnswer)
        enterTag(*rules_->faults.enterBeforeFlashAnswer);
    answer = cutAnswer(std::move(answer), rules_->faults);
    if (!answer.isEmpty())
        s.send(answer);
}

void Simulator::broadcastEvent(const TagEventRecord& event)
{
    const QByteArray bytes = event.bytes();
    const auto sessions = sessions_;
    for (ClientSession* s : sessions) {
        // A replaying client must see only the capture, and one not logged in has no claim to
        // events.
        if (s->isLoggedIn() && !s->isReplaying())
            s->send(bytes);
    }
}

TagEventRecord Simulator::makeEvent(quint16 cmd, quint8 action, quint64 tagId,
                                    std::optional<quint64> timestamp, quint8 filterset) const
{
    // The timestamp is tested for presence, not value, so an explicit 0 is kept and does not fall
    // back to the clock.
    TagEventRecord event =
        TagEventRecord::make(cmd, action, tagId, timestamp ? *timestamp : now(), filterset);
    // The head is set again to put in the Struct_init the faults ask for.
    event.setHead(cmd, TagEventRecord::length, recordInit());
    return event;
}

quint64 Simulator::now() const
{
    return options_.clock ? options_.clock() : quint64(started_.elapsed());
}

} // namespace dravion::sim
