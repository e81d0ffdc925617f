#pragma once

#include "cli/invocation.h"
#include "cli/session.h"
#include "protocol/capture.h"
#include "protocol/pcapwriter.h"

#include <QFile>

#include <memory>
#include <vector>

namespace dravion::cli {

// dravion events: every record as it comes.
class EventsCommand : public Session
{
public:
    EventsCommand(const Invocation& run, Output& out);

protected:
    void connected() override;
    void record(QByteArrayView record) override;

private:
    RecordFormat format_;
    std::optional<qint32> count_;
    qint64 printed_ = 0;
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

private:
    void checkQuiet();
    void endAnswer(int exitCode = ExitDone, const QString& error = {});

    bool get_;
    RecordFormat format_;
    std::optional<qint32> count_; // buffered records expected, where the caller knows them
    qint64 printed_ = 0;
    int idleMs_;
    QTimer quietTimer_;
    QElapsedTimer sinceActivity_;
    bool progressed_ = false;
};

// dravion tags: the tags entering and leaving, and the list of those in the field.
class TagsCommand : public Session
{
public:
    TagsCommand(const Invocation& run, Output& out);
    void interrupt() override;

protected:
    void record(QByteArrayView record) override;
    void readerClosed() override;

private:
    void printList();

    bool list_;
    std::optional<qint32> count_;
    qint64 printed_ = 0;
    std::vector<quint64> field_; // in the order the tags entered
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
// time), or every byte the reader sends in the earlier capture file.
class CaptureCommand : public Session
{
public:
    // Opens the file (and writes the earlier format's header); raises UsageError when it cannot.
    CaptureCommand(const Invocation& run, Output& out);

protected:
    void connected() override;
    void sentLogin(QByteArrayView login) override;
    void sent(QByteArrayView bytes) override;
    void chunk(QByteArrayView bytes, quint64 microseconds) override;
    void record(QByteArrayView record) override;
    void readerClosed() override;
    QString ending() override;

private:
    // The packet capture's handshake, once the connection stands.
    bool startPackets();
    void packets(PcapWriter::Side from, QByteArrayView bytes);
    void failPackets();

    CaptureFormat format_;
    QString name_;
    QFile file_;
    CaptureWriter writer_;
    std::unique_ptr<PcapWriter> pcap_;
    bool closedByReader_ = false;
    bool getBuffer_;
    std::optional<qint32> count_;
    qint64 records_ = 0;
};

// The session for the invocation's command.
std::unique_ptr<Session> makeSession(const Invocation& run, Output& out);

// Whether the command runs until interrupted (SIGINT, SIGTERM), and ends there with exit code 0.
bool runsUntilInterrupted(Command command);

} // namespace dravion::cli
