#pragma once

#include "protocol/records.h"
#include "simulator/capturesource.h"
#include "simulator/world.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace dravion::sim {

class Acceptor;
class Log;
class ClientSession;
struct SessionRules;

// The tags of the demo field and of a prefilled buffer.
inline constexpr std::array<quint64, 5> DEMO_TAGS = {
    0xE004'0100'1A2B'3C01, 0xE004'0100'1A2B'3C02, 0xE004'0100'1A2B'3C03,
    0xE004'0100'1A2B'3C04, 0xE004'0100'1A2B'3C05,
};

// Result codes of a flash answer (the byte at offset 16), as this reader gives them.
enum FlashResult : quint8
{
    FlashOk = 0,
    FlashNoAnswer = 1, // the tag is not in the field
    FlashError = 3,    // the bytes reach past the tag's flash
    FlashBusy = 4,
};

// How the records sent to a client are cut into writes.
enum class Delivery
{
    Whole,       // each record its own write, at once
    Paced,       // each record its own write, the next only after the previous was written
    ByteAtATime, // each byte its own write, the next only after the previous was written
    Merged,      // everything sent during one turn of the event loop goes out as one write
};

// closeMidRecord value: send the first half of the record.
inline constexpr qsizetype HalfRecord = -1;

// Misbehaviours the tests name. They may change at any time and apply to what is sent next.
struct Faults
{
    Delivery delivery = Delivery::Whole;
    // Paced and ByteAtATime: each write waits this long after the previous one has been written.
    std::chrono::milliseconds gap{0};
    // Nothing is sent to any client, not even a refusal: a reader that listens and never speaks.
    bool silent = false;
    // Struct_init of every record the simulator builds (events and answers), instead of 0.
    // Raw bytes and the password refusal keep theirs.
    std::optional<quint32> recordInit;
    // Each client gets only this many bytes of the next thing sent to it, then is closed.
    std::optional<qsizetype> closeMidRecord;
    // Readflash and writeflash answers are cut to this many bytes, their Struct_Length with them;
    // 0 sends no answer at all.
    std::optional<qsizetype> flashAnswerBytes;
    // This tag enters the field, unless it is there already, just before a readflash or
    // writeflash answer goes out: its live event comes first (in one write with the answer under
    // Delivery::Merged).
    std::optional<quint64> enterBeforeFlashAnswer;
    // The result code of every writeflash answer; the data is stored only when it is 0.
    std::optional<quint8> writeResult;
    // The result code of every readflash answer; it holds the flash bytes only when it is 0.
    std::optional<quint8> readResult;
    // A get-buffer answer goes out one record per write instead of all records in one write.
    bool bufferRecordPerWrite = false;
};

struct Options
{
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = DEFAULT_PORT; // 0: any free port, see serverPort()
    // Empty: every client is logged in at once, and a login it sends is skipped.
    QString password;
    qsizetype bufferLimit = 1000;
    // Events put in the buffer at start.
    qsizetype prefillBuffer = 0;
    // Event timestamps; empty: milliseconds since the simulator was made.
    std::function<quint64()> clock;
    Faults faults;
    // A client whose output waiting to be sent passes this is not read from until it has taken
    // its bytes, as a device's full TCP window would hold it back.
    qsizetype unsentLimit = 16 * 1024 * 1024;
    // What each client sent is kept for receivedBytes() and receivedRecords() only when this is
    // set (the tests do), and then at most ClientSession::keptLimit bytes of it.
    bool keepReceived = false;
    // A client that has not logged in within this time is closed (only with a password); 0: never.
    std::chrono::milliseconds loginTimeout{10'000};
    // The delay of the second refusal in a row to one address, doubled for each further one up
    // to 8 s (see RefusalThrottle in simulator/clientsession.h).
    std::chrono::milliseconds refusalDelay{250};
    // A capture file (protocol/capture.h, or a pcap or pcapng packet capture) played to each
    // client once it has logged in, instead of the reader's own traffic. It is read as it is
    // played, never whole. listen() reads a regular file through first and refuses a damaged
    // one; a pipe can be read once only, so its capture goes to the first client that logs in.
    // Empty: none.
    QString replayFile;
    // Of a packet capture: the reader's port, and which of its sessions.
    ReplayChoice replayChoice;
    // The recorded times are divided by this (2: twice as fast); 0: as fast as the client takes
    // the bytes.
    double replaySpeed = 1;
};

// A reader of our own. It serves any number of clients on one TCP port: takes their login,
// sends them the live events of its field, and answers their commands from its World.
class Simulator : public QObject
{
    Q_OBJECT

public:
    explicit Simulator(Options options = {}, QObject* parent = nullptr);
    ~Simulator() override;

    // Also reads through and checks the replay file, when it is a regular file.
    bool listen();
    // What listen() found in the replay file; nothing for a pipe.
    const std::optional<CaptureSummary>& replaySummary() const { return replaySummary_; }
    QString errorString() const { return errorString_; }
    // What kept listen() from listening (AddressInUseError: the port is taken); UnknownSocketError
    // when it was something else.
    QAbstractSocket::SocketError listenError() const { return listenError_; }
    QHostAddress serverAddress() const;
    quint16 serverPort() const;
    // Stops listening and drops every client at once.
    void close();

    const Faults& faults() const;
    void setFaults(const Faults& faults);

    // A tag entering or leaving sends the live event to every logged-in client and buffers it;
    // false (nothing sent) when the tag already was in the field, or was not.
    bool enterTag(quint64 tagId);
    bool leaveTag(quint64 tagId);
    const World& world() const { return world_; }
    bool setFlash(quint64 tagId, QByteArrayView bytes, qsizetype offset = 0);

    // A tag event record with any command and action to every logged-in client; the field and
    // the buffer stay as they are. Without a timestamp it has the clock's.
    void sendEvent(quint16 cmd, quint8 action, quint64 tagId,
                   std::optional<quint64> timestamp = std::nullopt, quint8 filterset = 0);
    // The bytes as they are, to every connected client, logged in or not.
    void sendRaw(QByteArrayView bytes);
    // Closes every client once what was sent to it has gone out.
    void closeClients();
    // Resets every client's connection at once (RST instead of a close): nothing still queued
    // goes out.
    void resetClients();

    // Clients are numbered from 0 in the order they connected; these describe connected ones.
    QList<int> clientIds() const { return sessions_.keys(); }
    int clientCount() const { return int(sessions_.size()); }
    int loggedInCount() const;
    // With Options::keepReceived: every byte the client sent, login included, and every record
    // it sent after its login, up to ClientSession::keptLimit bytes each.
    QByteArray receivedBytes(int client) const;
    QList<QByteArray> receivedRecords(int client) const;

    // The simulator's own account of its memory: what a client has been sent and not taken yet,
    // and all that the sessions hold (unsent, kept, input not taken yet).
    qsizetype unsentBytes(int client) const;
    qsizetype heldBytes() const;

    // Accepting is paused for want of descriptors; accepts that failed so.
    bool isAcceptingPaused() const;
    int failedAccepts() const;

signals:
    void clientConnected(int client);
    void clientLoggedIn(int client);
    void clientRefused(int client);
    void clientDisconnected(int client);
    // Each complete record a logged-in client sent.
    void recordReceived(int client, const QByteArray& record);
    // Each write to a client's socket, as the Delivery cut what was sent.
    void wrote(int client, const QByteArray& bytes);
    // A line for the log: connects, refusals, unknown commands, garbage from a client, folded
    // so that no client can flood the log (see simulator/log.h).
    void note(const QString& text);

private:
    void acceptClient(QTcpSocket* socket);
    void startReplay(ClientSession& session);
    void dropClient(int client);
    void releaseMemory();
    // Answers one record of a logged-in client from the World.
    void answer(ClientSession& session, QByteArrayView record);

    void answerGetBuffer(ClientSession& session);
    void answerClearBuffer(ClientSession& session);
    void answerReadFlash(ClientSession& session, QByteArrayView request);
    void answerWriteFlash(ClientSession& session, QByteArrayView request);
    void sendFlashAnswer(ClientSession& session, QByteArray answer);

    void broadcastEvent(const TagEventRecord& event);
    TagEventRecord makeEvent(quint16 cmd, quint8 action, quint64 tagId,
                             std::optional<quint64> timestamp = std::nullopt,
                             quint8 filterset = 0) const;
    quint32 recordInit() const;
    quint64 now() const;
    ClientSession* session(int client) const { return sessions_.value(client); }

    Options options_;
    Log* log_;
    std::unique_ptr<SessionRules> rules_;
    World world_;
    QElapsedTimer started_;
    Acceptor* acceptor_;
    std::optional<CaptureSummary> replaySummary_;
    // A regular file's capture; the sessions' sends refer to its bytes, so it goes only after
    // them (see ~Simulator).
    std::shared_ptr<const MappedCapture> replayMapped_;
    // A capture read from a pipe is played once: the client that has it.
    bool replayFromPipe_ = false;
    int replayedBy_ = -1;
    QMap<int, ClientSession*> sessions_;
    int nextClient_ = 0;
    QString errorString_;
    QAbstractSocket::SocketError listenError_ = QAbstractSocket::UnknownSocketError;
    QTimer* trim_;
    QElapsedTimer sinceTrim_;
    // The buffer's answer with a Struct_init other than 0, shared by every answer while it holds.
    QByteArray stamped_;
    quint32 stampedInit_ = 0;
    quint64 stampedRevision_ = 0;
};

} // namespace dravion::sim
