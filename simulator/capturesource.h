#pragma once

#include "protocol/capture.h"
#include "protocol/records.h"

#include <QString>
#include <QStringList>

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
    // A packet capture: what it holds, in one line, when it has no session with the port.
    QString contents;
};

// The first chunks of a capture, up to a bound, held once for every client: a replay starts
// with them at once while its own reading of the rest begins.
struct CaptureHead
{
    static constexpr qsizetype limit = 4 * 1024 * 1024;

    QByteArray stream; // the chunks' bytes one after the other
    struct Mark
    {
        quint64 microseconds;
        qsizetype end; // where the chunk ends in `stream`
    };
    QList<Mark> chunks;
    bool wholeCapture = true; // no chunk follows these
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
    static std::unique_ptr<CaptureSource> open(const QString& path, const ReplayChoice& choice,
                                               QString& error);

    // Reads a regular file through, checking it, and keeps its head; nothing, with `error` set,
    // when it is damaged or holds nothing to play.
    static std::optional<CaptureSummary> check(const QString& path, const ReplayChoice& choice,
                                               CaptureHead& head, QString& error);

protected:
    virtual void summarise(CaptureSummary& summary) const = 0;
    QString error_;
};

} // namespace dravion::sim
