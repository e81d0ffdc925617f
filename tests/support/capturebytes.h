#pragma once

// Capture files built byte by byte, for tests that read them or play them back, damaged ones
// included.
#include "protocol/capture.h"

#include <QByteArray>
#include <QtEndian>

namespace dravion::support {

inline QByteArray captureHeader(quint16 version = CAPTURE_VERSION,
                                quint16 size = CAPTURE_HEADER_SIZE)
{
    QByteArray bytes = CAPTURE_MAGIC.toByteArray();
    bytes.resize(CAPTURE_HEADER_SIZE, '\0');
    qToLittleEndian<quint16>(version, bytes.data() + 8);
    qToLittleEndian<quint16>(size, bytes.data() + 10);
    return bytes;
}

// A chunk's head: its time and the number of bytes said to follow.
inline QByteArray captureChunkHead(quint64 microseconds, quint32 count)
{
    QByteArray head(CAPTURE_CHUNK_HEAD_SIZE, '\0');
    qToLittleEndian<quint64>(microseconds, head.data());
    qToLittleEndian<quint32>(count, head.data() + 8);
    return head;
}

// A chunk of the bytes; `count` < 0: the head says their true number.
inline QByteArray captureChunk(quint64 microseconds, QByteArrayView bytes, qint64 count = -1)
{
    return captureChunkHead(microseconds, quint32(count < 0 ? bytes.size() : count)) +
           bytes.toByteArray();
}

} // namespace dravion::support
