/*
 * Writes and reads back a capture: a fixed header, then chunks of bytes, each behind a
 * little-endian head with its time and length. The writer sends everything through one checked
 * write; the reader pulls exact counts through its two take() methods and keeps a running offset
 * for its messages. readHeader() has to come before next(), which parses from wherever the device
 * stands. Both sides hold times to a non-decreasing order through their own lastTime_.
 */
#include "protocol/capture.h"

#include <QIODevice>
#include <QtEndian>

#include <algorithm>

namespace dravion {

bool CaptureWriter::writeHeader()
{
    // Zeroed because only the magic, version and size are filled in; the bytes from 12 on go out
    // as zeros.
    char header[CAPTURE_HEADER_SIZE] = {};
    std::copy(CAPTURE_MAGIC.begin(), CAPTURE_MAGIC.end(), header);
    qToLittleEndian<quint16>(CAPTURE_VERSION, header + 8);
    qToLittleEndian<quint16>(quint16(CAPTURE_HEADER_SIZE), header + 10);
    return put(QByteArrayView(header, CAPTURE_HEADER_SIZE));
}

bool CaptureWriter::writeChunk(quint64 microseconds, QByteArrayView bytes)
{
    // A clock that steps back must not produce a capture that next() refuses: after 100, a time of
    // 90 is written as 100.
    lastTime_ = std::max(lastTime_, microseconds);
    // Longer input is split into several chunks with the same time; empty input writes none, as
    // the reader rejects a chunk of 0 bytes.
    while (!bytes.isEmpty()) {
        const QByteArrayView part = bytes.first(std::min(bytes.size(), CAPTURE_MAX_CHUNK));
        char head[CAPTURE_CHUNK_HEAD_SIZE];
        qToLittleEndian<quint64>(lastTime_, head);
        qToLittleEndian<quint32>(quint32(part.size()), head + 8);
        if (!put(QByteArrayView(head, CAPTURE_CHUNK_HEAD_SIZE)) || !put(part))
            return false;
        bytes = bytes.sliced(part.size());
    }
    return true;
}

bool CaptureWriter::put(QByteArrayView bytes)
{
    // A short write counts as failure too, so a chunk may be left cut off on the device.
    if (device_->write(bytes.data(), bytes.size()) == bytes.size())
        return true;
    error_ = device_->errorString();
    return false;
}

QByteArray CaptureReader::take(qsizetype count)
{
    QByteArray bytes = device_->read(count);
    // A pipe may give less than asked before its end.
    while (bytes.size() < count) {
        const QByteArray more = device_->read(count - bytes.size());
        if (more.isEmpty())
            break;
        bytes += more;
    }
    return bytes;
}

qsizetype CaptureReader::take(char* into, qsizetype count)
{
    qsizetype got = 0;
    // A pipe may give less than asked before its end.
    while (got < count) {
        const qint64 more = device_->read(into + got, count - got);
        if (more <= 0)
            break;
        got += more;
    }
    return got;
}

// Returns nullopt so that next() can record the error and give its empty result in one statement.
std::nullopt_t CaptureReader::fail(qint64 offset, const QString& what)
{
    errorOffset_ = offset;
    error_ = QStringLiteral("damaged capture at offset %1: %2").arg(offset).arg(what);
    return std::nullopt;
}

bool CaptureReader::readHeader()
{
    char header[CAPTURE_HEADER_SIZE];
    const qsizetype size = take(header, CAPTURE_HEADER_SIZE);
    offset_ += size;
    // Only the first `size` bytes of the buffer are set, so the length is tested before the magic
    // and the fields after it.
    if (size < CAPTURE_MAGIC.size() || !QByteArrayView(header, size).startsWith(CAPTURE_MAGIC)) {
        fail(0, QStringLiteral("not a capture file (it does not begin with \"DRAVCAP\")"));
        return false;
    }
    if (size < CAPTURE_HEADER_SIZE) {
        fail(size, QStringLiteral("the file ends inside its 16-byte header"));
        return false;
    }
    const quint16 version = qFromLittleEndian<quint16>(header + 8);
    if (version != CAPTURE_VERSION) {
        fail(8, QStringLiteral("version %1 is not known (this program reads version %2)")
                    .arg(version)
                    .arg(CAPTURE_VERSION));
        return false;
    }
    const quint16 headerSize = qFromLittleEndian<quint16>(header + 10);
    if (headerSize != CAPTURE_HEADER_SIZE) {
        fail(10, QStringLiteral("a version %1 header is %2 bytes, not %3")
                     .arg(CAPTURE_VERSION)
                     .arg(CAPTURE_HEADER_SIZE)
                     .arg(headerSize));
        return false;
    }
    return true;
}

std::optional<CaptureChunk> CaptureReader::next()
{
    // After damage the position of the next chunk is unknown, so a failure is final.
    if (failed())
        return std::nullopt;
    const qint64 start = offset_;
    char head[CAPTURE_CHUNK_HEAD_SIZE];
    const qsizetype size = take(head, CAPTURE_CHUNK_HEAD_SIZE);
    offset_ += size;
    if (size == 0)
        return std::nullopt; // the end of the file, between chunks
    if (size < CAPTURE_CHUNK_HEAD_SIZE)
        return fail(start, QStringLiteral("the file ends inside a chunk's 12-byte head"));
    CaptureChunk chunk;
    chunk.microseconds = qFromLittleEndian<quint64>(head);
    const quint32 count = qFromLittleEndian<quint32>(head + 8);
    // Equal times pass, which the parts of a split chunk need.
    if (chunk.microseconds < lastTime_)
        return fail(start, QStringLiteral("the chunk's time %1 us is before the previous "
                                          "chunk's %2 us")
                               .arg(chunk.microseconds)
                               .arg(lastTime_));
    // Checked before the read, so a damaged length cannot ask for a huge buffer; the unsigned
    // comparison keeps large values from turning negative.
    if (count == 0 || count > quint32(CAPTURE_MAX_CHUNK))
        return fail(start + 8, QStringLiteral("a chunk of %1 bytes (a chunk holds 1 to %2)")
                                   .arg(count)
                                   .arg(CAPTURE_MAX_CHUNK));
    chunk.bytes = take(qsizetype(count));
    offset_ += chunk.bytes.size();
    // The error names the chunk's start, not where the data stops: with a chunk at 16 holding 40
    // of 100 bytes, offset_ is 68 but 16 is reported.
    if (chunk.bytes.size() < qsizetype(count))
        return fail(start, QStringLiteral("the file ends inside a chunk: %1 of its %2 bytes "
                                          "are there")
                               .arg(chunk.bytes.size())
                               .arg(count));
    lastTime_ = chunk.microseconds;
    return chunk;
}

} // namespace dravion
