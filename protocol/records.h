#pragma once

#include "protocol/defaultport.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>

namespace dravion {

// Command codes carried in Struct_Cmd.
inline constexpr quint16 CMD_TAG_EVENT = 0x0300;
inline constexpr quint16 CMD_GET_BUFFER = 0x0301;
inline constexpr quint16 CMD_CLEAR_BUFFER = 0x0302;
inline constexpr quint16 CMD_READFLASH = 0x0320;
inline constexpr quint16 CMD_WRITEFLASH = 0x0321;

// Struct_init of a received record: the four bytes "PASS" mean the reader refused the password.
inline constexpr quint32 PASS_MARK = 0x53534150;

inline constexpr qsizetype HEAD_SIZE = 8;
inline constexpr qsizetype FLASH_DATA_SIZE = 112;

// A fixed byte array holding one wire record. Every record begins with the MessageHead:
//   offset 0  Struct_init    4 bytes
//   offset 4  Struct_Cmd     2 bytes
//   offset 6  Struct_Length  2 bytes
// All fields are unsigned little-endian.
template <qsizetype Size> class Record
{
    static_assert(Size >= HEAD_SIZE);

public:
    static constexpr qsizetype size = Size;

    quint32 structInit() const { return get<quint32>(0); }
    quint16 structCmd() const { return get<quint16>(4); }
    quint16 structLength() const { return get<quint16>(6); }

    void setHead(quint16 cmd, quint16 length, quint32 init = 0)
    {
        put<quint32>(0, init);
        put<quint16>(4, cmd);
        put<quint16>(6, length);
    }

    // Takes a received message: the record starts from zero bytes, then its first bytes are the
    // message's; bytes of the message beyond the record are dropped.
    void receive(QByteArrayView message)
    {
        if (message.size() >= Size) {
            std::memcpy(data_.data(), message.data(), Size);
            return;
        }
        data_.fill(0);
        if (!message.isEmpty())
            std::memcpy(data_.data(), message.data(), std::size_t(message.size()));
    }

    // The first `count` bytes as they go on the wire; bytes past the record are zero.
    QByteArray bytes(qsizetype count = Size) const
    {
        QByteArray out(count, '\0');
        std::memcpy(out.data(), data_.data(), std::min(count, Size));
        return out;
    }

protected:
    template <typename T> T get(qsizetype offset) const
    {
        Q_ASSERT(offset >= 0 && offset + qsizetype(sizeof(T)) <= Size);
        return qFromLittleEndian<T>(data_.data() + offset);
    }
    template <typename T> void put(qsizetype offset, T value)
    {
        Q_ASSERT(offset >= 0 && offset + qsizetype(sizeof(T)) <= Size);
        qToLittleEndian<T>(value, data_.data() + offset);
    }

    std::array<uchar, Size> data_{};
};

// Reads the MessageHead fields of any record's bytes; the view holds at least HEAD_SIZE bytes.
inline quint32 structInitOf(QByteArrayView head)
{
    return qFromLittleEndian<quint32>(head.data());
}
inline quint16 structCmdOf(QByteArrayView head)
{
    return qFromLittleEndian<quint16>(head.data() + 4);
}
inline quint16 structLengthOf(QByteArrayView head)
{
    return qFromLittleEndian<quint16>(head.data() + 6);
}

// Live (0x0300) or buffered (0x0301) tag event, 25 bytes:
//   8  Struct_Action  1   1 = entered the field, 0 = left it
//   9  TAG_ID         8
//  17  Timestamp      7
//  24  Filterset      1
class TagEventRecord : public Record<25>
{
public:
    static constexpr quint16 length = 25;

    static TagEventRecord make(quint16 cmd, quint8 action, quint64 tagId, quint64 timestamp = 0,
                               quint8 filterset = 0)
    {
        TagEventRecord r;
        r.setHead(cmd, length);
        r.put<quint8>(8, action);
        r.put<quint64>(9, tagId);
        r.setTimestamp(timestamp);
        r.put<quint8>(24, filterset);
        return r;
    }

    quint8 structAction() const { return get<quint8>(8); }
    quint64 tagId() const { return get<quint64>(9); }
    // The 56-bit value at offsets 17 to 23.
    quint64 timestamp() const { return get<quint64>(17) & 0x00FF'FFFF'FFFF'FFFFULL; }
    quint8 filterset() const { return get<quint8>(24); }

    void setTimestamp(quint64 timestamp)
    {
        const quint8 filterset = get<quint8>(24);
        put<quint64>(17, timestamp);
        put<quint8>(24, filterset);
    }
};

// A complete live event: Struct_Cmd 0x0300 and the event's 25 bytes. The reader sends one
// whenever a tag enters or leaves the field, also between a flash request and its answer.
inline bool isLiveEvent(QByteArrayView record)
{
    return record.size() >= TagEventRecord::size && structCmdOf(record) == CMD_TAG_EVENT &&
           structLengthOf(record) == TagEventRecord::length;
}

// get buffer / clear buffer: a MessageHead alone. The reader answers clear buffer with the same
// 8 bytes.
class BufferCommand : public Record<8>
{
public:
    static BufferCommand make(quint16 cmd, quint32 init = 0)
    {
        BufferCommand r;
        r.setHead(cmd, 8, init);
        return r;
    }
};

// The reader's answer to a wrong password: a MessageHead alone with Struct_init PASS_MARK,
// Struct_Cmd 0 and Struct_Length 8.
inline BufferCommand passwordRefusal()
{
    return BufferCommand::make(0, PASS_MARK);
}

// The LoginMessage: the password's code page bytes and one zero byte, which the reader takes as
// the password's end (so the bytes hold no zero of their own: checked where they are made).
inline QByteArray loginMessageOf(QByteArrayView password)
{
    Q_ASSERT(!password.contains('\0'));
    QByteArray login = password.toByteArray();
    login.append('\0');
    return login;
}

// Readflash request, 20 bytes:
//   8  TAG_ID      8
//  16  zero_param  2   always 0
//  18  byte_count  2
class ReadFlashRequest : public Record<20>
{
public:
    static ReadFlashRequest make(quint64 tagId, quint16 byteCount)
    {
        ReadFlashRequest r;
        r.setHead(CMD_READFLASH, 20);
        r.put<quint64>(8, tagId);
        r.put<quint16>(16, 0);
        r.put<quint16>(18, byteCount);
        return r;
    }
    quint64 tagId() const { return get<quint64>(8); }
    quint16 byteCount() const { return get<quint16>(18); }
};

// Readflash answer, as the flash tool holds it: a 17-byte prefix that the tool does not interpret,
// then the data_area of 112 flash bytes from offset 17. As the reader sends it, 17 + n bytes:
//   0  MessageHead  8   Struct_Cmd 0x0320, Struct_Length 17 + n
//   8  TAG_ID       8
//  16  result       1   0 read, 1 the tag is not in the field, 3 more bytes than the flash holds
//  17  data         n   the flash bytes from the first one
class ReadFlashAnswer : public Record<17 + FLASH_DATA_SIZE>
{
public:
    static constexpr qsizetype resultOffset = 16;
    static constexpr qsizetype dataOffset = 17;

    // The data holds at most FLASH_DATA_SIZE bytes.
    static ReadFlashAnswer make(quint64 tagId, quint8 result, QByteArrayView data = {},
                                quint32 init = 0)
    {
        Q_ASSERT(data.size() <= FLASH_DATA_SIZE);
        ReadFlashAnswer r;
        r.setHead(CMD_READFLASH, quint16(dataOffset + data.size()), init);
        r.put<quint64>(8, tagId);
        r.put<quint8>(resultOffset, result);
        if (!data.isEmpty())
            std::memcpy(r.data_.data() + dataOffset, data.data(), data.size());
        return r;
    }

    quint64 tagId() const { return get<quint64>(8); }
    quint8 result() const { return get<quint8>(resultOffset); }
    quint8 dataByte(qsizetype index) const { return get<quint8>(dataOffset + index); }

    // The answer as sent: the first Struct_Length bytes (zero past the record).
    QByteArray message() const { return bytes(structLength()); }
};

// Writeflash request: a 20-byte head part (as in the readflash request, command 0x0321) and the
// 112-byte data_area from offset 20. Struct_Length is byte_count + 32: the head part, the data
// bytes and the 12 data_area bytes after them.
class WriteFlashRequest : public Record<20 + FLASH_DATA_SIZE>
{
public:
    static constexpr qsizetype dataOffset = 20;
    static constexpr quint16 trailingBytes = 12;

    void setHeadPart(quint64 tagId, quint16 byteCount)
    {
        setHead(CMD_WRITEFLASH, quint16(byteCount + 20 + trailingBytes));
        put<quint64>(8, tagId);
        put<quint16>(16, 0);
        put<quint16>(18, byteCount);
    }
    quint64 tagId() const { return get<quint64>(8); }
    quint16 byteCount() const { return get<quint16>(18); }
    quint8 dataByte(qsizetype index) const { return get<quint8>(dataOffset + index); }
    void setDataByte(qsizetype index, quint8 value) { put<quint8>(dataOffset + index, value); }

    // The message as sent: the first Struct_Length bytes (zero past the record).
    QByteArray message() const { return bytes(structLength()); }
};

// Writeflash answer, 17 bytes; the flash tool reads only the result code at offset 16:
//   0  MessageHead  8   Struct_Cmd 0x0321, Struct_Length 17
//   8  TAG_ID       8
//  16  result       1   0 written, 1 no answer (the tag is not in the field), 3 write error,
//                       4 the tag is busy
class WriteFlashAnswer : public Record<17>
{
public:
    static constexpr qsizetype resultOffset = 16;

    static WriteFlashAnswer make(quint64 tagId, quint8 result, quint32 init = 0)
    {
        WriteFlashAnswer r;
        r.setHead(CMD_WRITEFLASH, quint16(size), init);
        r.put<quint64>(8, tagId);
        r.put<quint8>(resultOffset, result);
        return r;
    }

    quint64 tagId() const { return get<quint64>(8); }
    quint8 result() const { return get<quint8>(resultOffset); }
};

} // namespace dravion
