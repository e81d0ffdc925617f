#pragma once

#include "cli/invocation.h"
#include "cli/session.h"
#include "protocol/capture.h"
#include "protocol/pcapwriter.h"

#include <QBuffer>
#include <QTemporaryFile>

#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace dravion::cli {

// dravion events: every record as it comes.
class EventsCommand : public Session
{
public:
    EventsCommand(const Invocation& run, Output& out);

protected:
    void connected() override;
    void record(QByteArrayView record) override;
    void ending(int& exitCode, QString& error) override;

private:
    // With --buffer-first: whether an event with these fields was printed, among the last
    // `seenLimit` events printed.
    bool seenBefore(QByteArrayView record);

    RecordFormat format_;
    std::optional<qint32> count_;
    qint64 printed_ = 0;
    bool headerWritten_ = false;
    bool bufferFirst_ = false;
    bool lineTime_ = false;
    struct EventKey
    {
        quint64 tag;
        quint64 timestamp;
        quint8 action;
        quint8 filterset;
        bool operator==(const EventKey&) const = default;
    };
    struct EventKeyHash
    {
        std::size_t operator()(const EventKey& k) const noexcept
        {
            return std::hash<quint64>()(k.tag * 0x9E3779B97F4A7C15ULL ^ k.timestamp) ^
                   (std::size_t(k.action) << 8 | k.filterset);
        }
    };
    static constexpr std::size_t seenLimit = 262'144;
    std::unordered_set<EventKey, EventKeyHash> seen_;
    std::deque<EventKey> seenOrder_;
};

// dravion buffer get and dravion buffer clear: the request, then its answer until the reader
// has been quiet for the idle time.
class EventBufferCommand : public Session
{
public:
    EventBufferCommand(const Invocation& run, Output& out);

protected:
    void connected() override;
    void record(QByteArrayView record) override;
    void batchEnd() override;
    void connectionLost() override { quietTimer_.stop(); }
    void ending(int& exitCode, QString& error) override;

private:
    void checkQuiet();
    void endAnswer(int exitCode = ExitDone, const QString& error = {});

    bool get_;
    RecordFormat format_;
    bool lineTime_;
    std::optional<qint32> count_; // buffered records expected, where the caller knows them
    qint64 printed_ = 0;
    bool headerWritten_ = false;
    int idleMs_;
    QTimer quietTimer_;
    // Since the request went out or the last record of the answer came: the reader's quiet.
    QElapsedTimer sinceAnswer_;
    // Since the first byte of a record not complete yet.
    QElapsedTimer recordBegun_;
    bool answered_ = false;
    bool tookRecord_ = false;
};

// dravion tags: the tags entering and leaving, and the list of those in the field.
class TagsCommand : public Session
{
public:
    TagsCommand(const Invocation& run, Output& out);

protected:
    void record(QByteArrayView record) override;
    void ending(int& exitCode, QString& error) override;

private:
    void printList();

    bool list_;
    bool jsonl_;
    std::optional<qint32> count_;
    qint64 printed_ = 0;
    // The tags in the field: each with the number of its entry, and by that number in the order
    // they entered.
    std::unordered_map<quint64, quint64> entryOf_;
    std::map<quint64, quint64> byEntry_;
    quint64 entries_ = 0;
};

// dravion flash read and dravion flash write: one request, the answer by its command.
class FlashCommand : public Session
{
public:
    FlashCommand(const Invocation& run, Output& out);

protected:
    void connected() override;
    void record(QByteArrayView record) override;

private:
    void showRead(QByteArrayView answer);
    void showWrite(QByteArrayView answer);

    Invocation run_;
    quint16 answerCmd_;
};

// dravion capture FILE: the session as a packet capture (both directions, each piece with its
// time), or every byte the reader sends in the earlier capture file. The capture goes into a new
// file beside FILE that takes FILE's name once the connection stood and the password was not
// refused; otherwise FILE stays as it was.
class CaptureCommand : public Session
{
public:
    // Opens the new file (and writes the earlier format's header); raises UsageError when it
    // cannot.
    CaptureCommand(const Invocation& run, Output& out);

protected:
    void connected() override;
    void sentLogin(QByteArrayView login) override;
    void sent(QByteArrayView bytes) override;
    void chunk(QByteArrayView bytes, quint64 microseconds) override;
    void record(QByteArrayView record) override;
    void batchEnd() override;
    void interrupt() override;
    void readerClosed() override;
    // The file holds one run: its password comes with --password-file or DRAVION_PASSWORD.
    bool mayAskPassword() const override { return false; }
    void ending(int& exitCode, QString& error) override;

private:
    // The packet capture's handshake, once the connection stands.
    bool startPackets();
    // One piece as it went, into the file; a piece that does not fit is taken out again.
    bool write(PcapWriter::Side from, qint64 wallMicroseconds, quint64 microseconds,
               QByteArrayView bytes);
    bool writeEarlierFormat(quint64 microseconds, QByteArrayView bytes);
    bool fail(const QString& why);

    CaptureFormat format_;
    QString name_;
    bool toStandardOutput_;
    QTemporaryFile file_;
    QBuffer chunkBytes_; // the earlier format's writer: a chunk at a time, then into the file
    CaptureWriter writer_;
    std::unique_ptr<PcapWriter> pcap_;
    bool closedByReader_ = false;
    bool getBuffer_;
    std::optional<qint32> count_;
    qint64 records_ = 0;
    // With --count: the read not written yet, its times, and the stream's bytes before it.
    QByteArray held_;
    quint64 heldTime_ = 0;
    qint64 heldWall_ = 0;
    qint64 streamBytes_ = 0;
    qint64 recordBytes_ = 0; // of the stream, up to the end of the last record
    QString writeError_;
};

// The session for the invocation's command.
std::unique_ptr<Session> makeSession(const Invocation& run, Output& out);

} // namespace dravion::cli
