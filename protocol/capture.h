#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

class QIODevice;

namespace dravion {

// A capture file: what a reader sent on one connection, chunk by chunk as it arrived, with the
// time of each chunk. `dravion capture` writes it; `dravion-sim --replay` plays it back.
//
// Header, 16 bytes:
//   offset 0   8  magic "DRAVCAP\n"
//   offset 8   2  version (1)
//   offset 10  2  header size in bytes (16; a later version may add fields before the chunks)
//   offset 12  4  reserved, 0
// Then chunks until the end of the file, each:
//   offset 0   8  microseconds since the capture started (never less than the previous chunk's)
//   offset 8   4  n, the number of bytes that follow (1 to CAPTURE_MAX_CHUNK)
//   offset 12  n  the bytes as they arrived
// All integers unsigned little-endian.
inline constexpr QByteArrayView CAPTURE_MAGIC{"DRAVCAP\n", 8};
inline constexpr quint16 CAPTURE_VERSION = 1;
inline constexpr qsizetype CAPTURE_HEADER_SIZE = 16;
inline constexpr qsizetype CAPTURE_CHUNK_HEAD_SIZE = 12;
inline constexpr qsizetype CAPTURE_MAX_CHUNK = 16 * 1024 * 1024;

struct CaptureChunk
{
    quint64 microseconds = 0;
    QByteArray bytes;
};

class CaptureWriter
{
public:
    // The device is open for writing; the writer does not own it.
    explicit CaptureWriter(QIODevice* device) : device_(device) {}

    bool writeHeader();
    // Bytes longer than a chunk may hold go out as several chunks of the same time. Times are
    // kept from going backwards.
    bool writeChunk(quint64 microseconds, QByteArrayView bytes);
    QString errorString() const { return error_; }

private:
    bool put(QByteArrayView bytes);

    QIODevice* device_;
    quint64 lastTime_ = 0;
    QString error_;
};

class CaptureReader
{
public:
    // The device is open for reading, at the start of the file; the reader does not own it.
    explicit CaptureReader(QIODevice* device) : device_(device) {}

    // Reads and checks the header.
    bool readHeader();
    // The next chunk; nothing at the end of the file or at damage (then failed() is true, and
    // nothing from the damaged chunk on is given).
    std::optional<CaptureChunk> next();

    bool failed() const { return !error_.isEmpty(); }
    // What is wrong, naming the file offset where it was found.
    QString errorString() const { return error_; }
    qint64 errorOffset() const { return errorOffset_; }

private:
    // Exactly `count` bytes, or fewer at the end of the file.
    QByteArray take(qsizetype count);
    // Reads up to `count` bytes into `into`; how many came.
    qsizetype take(char* into, qsizetype count);
    std::nullopt_t fail(qint64 offset, const QString& what);

    QIODevice* device_;
    qint64 offset_ = 0;
    quint64 lastTime_ = 0;
    QString error_;
    qint64 errorOffset_ = -1;
};

} // namespace dravion
