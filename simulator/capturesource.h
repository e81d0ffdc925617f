#pragma once

#include "protocol/capture.h"
#include "protocol/records.h"

#include <QString>

#include <QFile>
#include <QStringList>
#ifndef Q_OS_WIN
#include <QTemporaryFile>
#endif

class QIODevice;

#include <memory>
#include <optional>

namespace dravion::sim {

// Which session of a packet capture is played: the TCP stream from the reader's port.
struct ReplayChoice
{
    quint16 port = DEFAULT_PORT;
    int stream = 0; // 1 for the first session in the capture; 0: the only one (or the first)
};

// What a capture file holds, read through from its start.
struct CaptureSummary
{
    QString format; // "capture file", "pcap", "pcapng"
    qint64 chunks = 0;
    qint64 bytes = 0;
    // A packet capture's sessions with the reader's port, one line each, in the order they
    // began; the chosen one's chunks and bytes are counted above.
    QStringList sessions;
    // A packet capture: what it holds, in one line.
    QString contents;
    // Why it cannot be played as chosen (no session with the port, several and none chosen, no
    // such session), with the sessions it holds; empty when it can.
    QString problem;
};

// A regular file's capture in the project's own format, mapped into memory once for every
// client: a replay sends its chunks' bytes from the mapping as they are, without copying them,
// and gives back the pages it has played (they are read from the file again if needed), so
// that memory stays flat however long the capture.
class MappedCapture
{
public:
    // The file has been checked (CaptureSource::check).
    static std::shared_ptr<const MappedCapture> map(const QString& path, QString& error);
    ~MappedCapture();
    MappedCapture(const MappedCapture&) = delete;
    MappedCapture& operator=(const MappedCapture&) = delete;

    const char* data() const { return data_; }
    qsizetype size() const { return size_; }
    // The pages of the bytes from `from` to `to` are not needed soon.
    void release(qsizetype from, qsizetype to) const;

private:
    friend class CaptureSpool;
    MappedCapture() = default;
    const char* data_ = nullptr;
    qsizetype size_ = 0;
#ifdef Q_OS_WIN
    int spool_ = -1; // the spool's descriptor, closed (and so the file deleted) after the view
#endif
};

// The temporary capture file of the project's own format that a packet capture's chosen session
// is put together into (CaptureSource::check), then mapped: the file goes away with the mapping,
// or with this when it is never mapped. On Windows, which deletes no file that a handle or a
// view holds, the file is opened once, to be deleted when that handle closes (also when the
// program ends abruptly), and mapped through that same handle.
class CaptureSpool
{
public:
    CaptureSpool();
    ~CaptureSpool();
    CaptureSpool(const CaptureSpool&) = delete;
    CaptureSpool& operator=(const CaptureSpool&) = delete;

    bool open(QString& error);
    QIODevice* device();
    QString fileName() const;
    // What was written, flushed and mapped; the spool is done with.
    std::shared_ptr<const MappedCapture> map(QString& error);

private:
#ifdef Q_OS_WIN
    QFile file_;
    QString name_;
    int fd_ = -1;
#else
    QTemporaryFile file_;
#endif
};

// The chunks of a capture, read one after the other from the start of the file: what the reader
// sent, with the time of each since the capture (or the session) began.
class CaptureSource
{
public:
    virtual ~CaptureSource() = default;

    // The next chunk; nothing at the end, or at damage (then error() says where and what, and
    // nothing from the damaged part on is given).
    virtual std::optional<CaptureChunk> next() = 0;
    QString error() const { return error_; }

    // Opens the file (a pipe too: it waits for its writer) and tells its format from its first
    // bytes. Nothing, with `error` set, when it cannot be read or is no capture.
    // `wholeFile`: a packet capture is read to its end, after the chosen session, to tell every
    // session it holds.
    static std::unique_ptr<CaptureSource> open(const QString& path, const ReplayChoice& choice,
                                               QString& error, bool wholeFile = false);

    // Reads a regular file through, checking it; nothing, with `error` set, when it is damaged
    // or holds nothing to play. The chunks of a packet capture are written to `spool` as a
    // capture file of the project's own format, to be mapped.
    static std::optional<CaptureSummary> check(const QString& path, const ReplayChoice& choice,
                                               QIODevice* spool, QString& error);
    bool isPacketCapture() const { return packetCapture_; }

protected:
    virtual void summarise(CaptureSummary& summary) const = 0;
    QString error_;
    bool packetCapture_ = false;
};

} // namespace dravion::sim
