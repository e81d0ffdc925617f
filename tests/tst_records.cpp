/*
 * Checks the packed records of the reader protocol against wire bytes written out by hand. Most
 * tests go both ways: they build a record and compare its bytes with the hex, then receive the
 * same hex into a fresh record and read the fields back. Because the hex is fixed, a mistake made
 * alike in writing and reading still shows. The later tests cover what receive does with messages
 * shorter or longer than the record, and the answers that carry an error or a password refusal in
 * Struct_init.
 */
#include "protocol/records.h"

#include <QTest>

using namespace dravion;

namespace {

QByteArray zeros(qsizetype count)
{
    return QByteArray(count, '\0');
}

// 00 01 02 ... as many bytes as asked for.
QByteArray counting(qsizetype count)
{
    QByteArray bytes(count, '\0');
    // Each byte holds its own offset, so a getter that reads one byte returns the offset it read
    // from. This stays unique up to 256 bytes; the longest use here is 129.
    for (qsizetype i = 0; i < count; ++i)
        bytes[i] = char(i);
    return bytes;
}

} // namespace

class TestRecords : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs each slot with the one of the same name ending in _data and runs it once per
    // row, so the two names must stay in step.
    void bufferCommand_data();
    void bufferCommand();
    void readFlashRequest_data();
    void readFlashRequest();
    void tagEventRecord_data();
    void tagEventRecord();
    void timestampLeavesFiltersetAlone();

    void writeFlashRequestBytes();
    void writeFlashRequestLength_data();
    void writeFlashRequestLength();

    void readFlashAnswer_data();
    void readFlashAnswer();
    void writeFlashAnswer_data();
    void writeFlashAnswer();
    void passwordRefusal();
    void answersReadAtTheirOffsets();
    void structInitOfReceivedHead_data();
    void structInitOfReceivedHead();

    void shortMessageAfterLongOneKeepsNoOldBytes();
    void bytesBeyondRecordAreDropped();
    void emptyMessageLeavesZeroRecord();
};

void TestRecords::bufferCommand_data()
{
    QTest::addColumn<quint16>("cmd");
    QTest::addColumn<QByteArray>("wire");

    // All numbers travel low byte first: 0103 on the wire is command 0x0301, and 0800 is a length
    // of 8, the head alone.
    QTest::newRow("get buffer") << CMD_GET_BUFFER << QByteArray::fromHex("00000000 0103 0800");
    QTest::newRow("clear buffer") << CMD_CLEAR_BUFFER << QByteArray::fromHex("00000000 0203 0800");
}

void TestRecords::bufferCommand()
{
    QFETCH(quint16, cmd);
    QFETCH(QByteArray, wire);

    QCOMPARE(BufferCommand::make(cmd).bytes(), wire);

    // Starts from an empty record, so the values below can only have come from the wire bytes.
    BufferCommand received;
    received.receive(wire);
    QCOMPARE(received.structInit(), quint32(0));
    QCOMPARE(received.structCmd(), cmd);
    QCOMPARE(received.structLength(), quint16(8));
}

void TestRecords::readFlashRequest_data()
{
    QTest::addColumn<quint64>("tagId");
    QTest::addColumn<quint16>("byteCount");
    QTest::addColumn<QByteArray>("wire");

    // The 20 bytes (0x14) are 4 of Struct_init, 2 of command, 2 of length, 8 of tag ID, 2 that
    // stay zero and 2 of count. The tag ID has eight different bytes, so a swapped or shifted one
    // would show.
    QTest::newRow("112 bytes") << quint64(0x71605F4E3D2C1B0A) << quint16(112)
                               << QByteArray::fromHex(
                                      "00000000 2003 1400 0A1B2C3D4E5F6071 0000 7000");
    // -1 in the box stores its low 16 bits.
    QTest::newRow("count of all ones")
        << quint64(1) << quint16(0xFFFF)
        << QByteArray::fromHex("00000000 2003 1400 0100000000000000 0000 FFFF");
    // 0x0102 goes out as 02 01; a count with two different bytes is needed to prove their order.
    QTest::newRow("count above one byte")
        << ~quint64(0) << quint16(0x0102)
        << QByteArray::fromHex("00000000 2003 1400 FFFFFFFFFFFFFFFF 0000 0201");
}

void TestRecords::readFlashRequest()
{
    QFETCH(quint64, tagId);
    QFETCH(quint16, byteCount);
    QFETCH(QByteArray, wire);

    const QByteArray built = ReadFlashRequest::make(tagId, byteCount).bytes();
    QCOMPARE(built.size(), qsizetype(20));
    QCOMPARE(built, wire);

    ReadFlashRequest received;
    received.receive(wire);
    QCOMPARE(received.structCmd(), CMD_READFLASH);
    QCOMPARE(received.structLength(), quint16(20));
    QCOMPARE(received.tagId(), tagId);
    QCOMPARE(received.byteCount(), byteCount);
}

void TestRecords::tagEventRecord_data()
{
    QTest::addColumn<quint16>("cmd");
    QTest::addColumn<quint8>("action");
    QTest::addColumn<quint64>("tagId");
    QTest::addColumn<quint64>("timestamp");
    QTest::addColumn<quint8>("filterset");
    QTest::addColumn<QByteArray>("wire");

    // 25 bytes (0x19): the head of 8, the action at offset 8, the tag ID at 9, the timestamp at 17
    // and the Filterset at 24. Only seven bytes of the timestamp are sent, A1 to A7, and its top
    // byte is dropped.
    QTest::newRow("live, tag entered")
        << CMD_TAG_EVENT << quint8(1) << quint64(0x71605F4E3D2C1B0A) << quint64(0x00A7A6A5A4A3A2A1)
        << quint8(0x5A)
        << QByteArray::fromHex("00000000 0003 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 5A");
    // A buffered event has the same layout as a live one; only the command in the head tells them
    // apart.
    QTest::newRow("buffered, tag left")
        << CMD_GET_BUFFER << quint8(0) << quint64(0x0102030405060708) << quint64(0x10) << quint8(0)
        << QByteArray::fromHex("00000000 0103 1900 00 0807060504030201 10000000000000 00");
    QTest::newRow("all fields full")
        << CMD_TAG_EVENT << quint8(0xFF) << ~quint64(0) << quint64(0x00FF'FFFF'FFFF'FFFF)
        << quint8(0xFF)
        << QByteArray::fromHex("00000000 0003 1900 FF FFFFFFFFFFFFFFFF FFFFFFFFFFFFFF FF");
}

void TestRecords::tagEventRecord()
{
    QFETCH(quint16, cmd);
    QFETCH(quint8, action);
    QFETCH(quint64, tagId);
    QFETCH(quint64, timestamp);
    QFETCH(quint8, filterset);
    QFETCH(QByteArray, wire);

    QCOMPARE(TagEventRecord::make(cmd, action, tagId, timestamp, filterset).bytes(), wire);

    TagEventRecord received;
    received.receive(wire);
    QCOMPARE(received.structInit(), quint32(0));
    QCOMPARE(received.structCmd(), cmd);
    QCOMPARE(received.structLength(), quint16(25));
    QCOMPARE(received.structAction(), action);
    QCOMPARE(received.tagId(), tagId);
    QCOMPARE(received.timestamp(), timestamp);
    QCOMPARE(received.filterset(), filterset);
}

// The timestamp is 56 bits wide and the Filterset byte follows it directly.
void TestRecords::timestampLeavesFiltersetAlone()
{
    TagEventRecord event = TagEventRecord::make(CMD_TAG_EVENT, 1, 0, 0, 0x5A);
    // A plain 8-byte store at offset 17 would run into offset 24 and overwrite the 0x5A. The top
    // byte of the value has to be cut, which is why the getter returns 0x00FF'FFFF'FFFF'FFFF.
    event.setTimestamp(~quint64(0));
    QCOMPARE(event.filterset(), quint8(0x5A));
    QCOMPARE(event.timestamp(), quint64(0x00FF'FFFF'FFFF'FFFF));
    QCOMPARE(event.bytes().mid(17), QByteArray::fromHex("FFFFFFFFFFFFFF 5A"));
}

void TestRecords::writeFlashRequestBytes()
{
    WriteFlashRequest request;
    // Left from an earlier, longer write: the 12 data_area bytes after the data go out as they are.
    for (qsizetype i = 0; i < FLASH_DATA_SIZE; ++i)
        request.setDataByte(i, 0xEE);
    // Sets the head, tag ID and count but leaves the data bytes alone. Struct_length becomes 32
    // plus the count, here 37: 20 bytes before the data, 5 of data and 12 more.
    request.setHeadPart(0x71605F4E3D2C1B0A, 5);
    const QByteArray data = "HELLO";
    for (qsizetype i = 0; i < data.size(); ++i)
        request.setDataByte(i, quint8(data[i]));

    const QByteArray wire = QByteArray::fromHex("00000000 2103 2500 0A1B2C3D4E5F6071 0000 0500"
                                                "48454C4C4F EEEEEEEEEEEEEEEEEEEEEEEE");
    QCOMPARE(request.structLength(), quint16(37));
    QCOMPARE(request.message(), wire);

    WriteFlashRequest received;
    received.receive(wire);
    QCOMPARE(received.structCmd(), CMD_WRITEFLASH);
    QCOMPARE(received.structLength(), quint16(37));
    QCOMPARE(received.tagId(), quint64(0x71605F4E3D2C1B0A));
    QCOMPARE(received.byteCount(), quint16(5));
    for (qsizetype i = 0; i < data.size(); ++i)
        QCOMPARE(received.dataByte(i), quint8(data[i]));
    // Index 5 is the first leftover byte and was sent. Index 17 lies at offset 20 + 17 = 37, just
    // past the message, so receive left it zero.
    QCOMPARE(received.dataByte(5), quint8(0xEE));
    QCOMPARE(received.dataByte(17), quint8(0));
}

void TestRecords::writeFlashRequestLength_data()
{
    QTest::addColumn<quint16>("byteCount");
    QTest::addColumn<quint16>("structLength");

    // Struct_length is the count plus 32, kept in 16 bits. The record itself is 132 bytes, so a
    // count above 100 announces more than the record holds. From 0xFFE0 on the sum wraps: 0xFFE0 +
    // 32 = 0x10000 gives 0, and 0xFFFF + 32 gives 31.
    QTest::newRow("no data") << quint16(0) << quint16(32);
    QTest::newRow("5 bytes") << quint16(5) << quint16(37);
    QTest::newRow("100 bytes fill the record") << quint16(100) << quint16(132);
    QTest::newRow("101 bytes, one past the record") << quint16(101) << quint16(133);
    QTest::newRow("whole data_area") << quint16(112) << quint16(144);
    QTest::newRow("count of all ones wraps") << quint16(0xFFFF) << quint16(31);
    QTest::newRow("largest without wrap") << quint16(0xFFDF) << quint16(0xFFFF);
    QTest::newRow("smallest that wraps") << quint16(0xFFE0) << quint16(0);
}

void TestRecords::writeFlashRequestLength()
{
    QFETCH(quint16, byteCount);
    QFETCH(quint16, structLength);

    WriteFlashRequest request;
    for (qsizetype i = 0; i < FLASH_DATA_SIZE; ++i)
        request.setDataByte(i, 0xEE);
    request.setHeadPart(0x0102030405060708, byteCount);
    QCOMPARE(request.structLength(), structLength);
    // The count is stored as given, even where the length computed from it has wrapped.
    QCOMPARE(request.byteCount(), byteCount);

    const QByteArray message = request.message();
    QCOMPARE(message.size(), qsizetype(structLength));
    // The message is as long as Struct_length says, not as long as the record. A shorter length
    // cuts the record off; a longer one is filled up with zeros, so a count of 101 gives 133
    // bytes, the last of them zero.
    const qsizetype inRecord = std::min<qsizetype>(structLength, WriteFlashRequest::size);
    QCOMPARE(message.first(inRecord), request.bytes().first(inRecord));
    QCOMPARE(message.sliced(inRecord), zeros(structLength - inRecord));
}

void TestRecords::readFlashAnswer_data()
{
    QTest::addColumn<quint64>("tagId");
    QTest::addColumn<quint8>("result");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("init");
    QTest::addColumn<QByteArray>("wire");

    // The data starts at offset 17, after the head, the tag ID and the result byte, so
    // Struct_length is 17 plus the data: 22 (0x16) for five bytes, 17 (0x11) for none and 129
    // (0x81) for the whole flash.
    QTest::newRow("5 bytes read") << quint64(0x1122334455667788) << quint8(0) << QByteArray("HELLO")
                                  << quint32(0)
                                  << QByteArray::fromHex(
                                         "00000000 2003 1600 8877665544332211 00 48454C4C4F");
    QTest::newRow("tag not in the field, no data")
        << quint64(0x71605F4E3D2C1B0A) << quint8(1) << QByteArray() << quint32(0)
        << QByteArray::fromHex("00000000 2003 1100 0A1B2C3D4E5F6071 01");
    QTest::newRow("whole flash") << quint64(1) << quint8(0) << counting(FLASH_DATA_SIZE)
                                 << quint32(0)
                                 << QByteArray::fromHex("00000000 2003 8100 0100000000000000 00") +
                                        counting(FLASH_DATA_SIZE);
    QTest::newRow("reader error in Struct_init")
        << quint64(2) << quint8(3) << QByteArray() << quint32(0x12345678)
        << QByteArray::fromHex("78563412 2003 1100 0200000000000000 03");
}

void TestRecords::readFlashAnswer()
{
    QFETCH(quint64, tagId);
    QFETCH(quint8, result);
    QFETCH(QByteArray, data);
    QFETCH(quint32, init);
    QFETCH(QByteArray, wire);

    // Compares message() and not bytes(), since this answer varies in length and only the part
    // covered by Struct_length is sent.
    QCOMPARE(ReadFlashAnswer::make(tagId, result, data, init).message(), wire);

    ReadFlashAnswer received;
    received.receive(wire);
    QCOMPARE(received.structInit(), init);
    QCOMPARE(received.structCmd(), CMD_READFLASH);
    QCOMPARE(received.structLength(), quint16(wire.size()));
    QCOMPARE(received.tagId(), tagId);
    QCOMPARE(received.result(), result);
    for (qsizetype i = 0; i < data.size(); ++i)
        QCOMPARE(received.dataByte(i), quint8(data[i]));
    // Past the data the record holds zeros, not bytes of an earlier answer.
    if (data.size() < FLASH_DATA_SIZE)
        QCOMPARE(received.dataByte(data.size()), quint8(0));
}

void TestRecords::writeFlashAnswer_data()
{
    QTest::addColumn<quint64>("tagId");
    QTest::addColumn<quint8>("result");
    QTest::addColumn<quint32>("init");
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("written") << quint64(0x1122334455667788) << quint8(0) << quint32(0)
                             << QByteArray::fromHex("00000000 2103 1100 8877665544332211 00");
    QTest::newRow("tag busy") << quint64(0x71605F4E3D2C1B0A) << quint8(4) << quint32(0)
                              << QByteArray::fromHex("00000000 2103 1100 0A1B2C3D4E5F6071 04");
    // PASS_MARK is stored low byte first like any other number, and its four bytes then spell PASS
    // in ASCII.
    QTest::newRow("refusal mark in Struct_init")
        << ~quint64(0) << quint8(0xFF) << PASS_MARK
        << QByteArray::fromHex("50415353 2103 1100 FFFFFFFFFFFFFFFF FF");
}

void TestRecords::writeFlashAnswer()
{
    QFETCH(quint64, tagId);
    QFETCH(quint8, result);
    QFETCH(quint32, init);
    QFETCH(QByteArray, wire);

    // This answer always has 17 bytes, so the whole record is the message and bytes() is enough.
    QCOMPARE(WriteFlashAnswer::make(tagId, result, init).bytes(), wire);

    WriteFlashAnswer received;
    received.receive(wire);
    QCOMPARE(received.structInit(), init);
    QCOMPARE(received.structCmd(), CMD_WRITEFLASH);
    QCOMPARE(received.structLength(), quint16(17));
    QCOMPARE(received.tagId(), tagId);
    QCOMPARE(received.result(), result);
}

void TestRecords::passwordRefusal()
{
    const QByteArray wire = QByteArray::fromHex("50415353 0000 0800");
    // The namespace is needed: inside this class the bare name finds the test slot, which hides
    // the function under test.
    QCOMPARE(dravion::passwordRefusal().bytes(), wire);
    BufferCommand received;
    received.receive(wire);
    QCOMPARE(received.structInit(), PASS_MARK);
    QCOMPARE(received.structCmd(), quint16(0));
    QCOMPARE(received.structLength(), quint16(HEAD_SIZE));
}

void TestRecords::answersReadAtTheirOffsets()
{
    ReadFlashAnswer read;
    read.receive(counting(ReadFlashAnswer::size));
    // With counting bytes the value is the offset: data runs from 17 to 17 + 111 = 128, and the
    // result of a write answer sits at 16.
    QCOMPARE(read.dataByte(0), quint8(17));
    QCOMPARE(read.dataByte(FLASH_DATA_SIZE - 1), quint8(128));

    WriteFlashAnswer written;
    written.receive(QByteArray::fromHex("01020304 2103 1100 0000000000000000 03"));
    QCOMPARE(written.result(), quint8(3));
    written.receive(counting(WriteFlashAnswer::size));
    QCOMPARE(written.result(), quint8(16));
}

void TestRecords::structInitOfReceivedHead_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<quint32>("structInit");

    QTest::newRow("normal") << QByteArray::fromHex("00000000 0003 1900") << quint32(0);
    QTest::newRow("password refused") << QByteArray::fromHex("50415353 0000 0000") << PASS_MARK;
    // The size is given because the text holds null bytes; without it the array would end after
    // PASS.
    QTest::newRow("the text PASS") << QByteArray("PASS\0\0\0\0", 8) << PASS_MARK;
    QTest::newRow("reader error") << QByteArray::fromHex("01000000 0000 0000") << quint32(1);
    // The last of the four bytes is the highest, so a read of fewer than four bytes would miss
    // this error and return 0.
    QTest::newRow("error in the last byte")
        << QByteArray::fromHex("00000001 0000 0000") << quint32(0x01000000);
}

void TestRecords::structInitOfReceivedHead()
{
    QFETCH(QByteArray, head);
    QFETCH(quint32, structInit);

    TagEventRecord event;
    event.receive(head);
    QCOMPARE(event.structInit(), structInit);
    // The free functions read the head straight from the raw bytes and must agree with the record
    // getters on the same input.
    QCOMPARE(structInitOf(head), structInit);
    QCOMPARE(structCmdOf(head), event.structCmd());
    QCOMPARE(structLengthOf(head), event.structLength());
}

void TestRecords::shortMessageAfterLongOneKeepsNoOldBytes()
{
    TagEventRecord event;
    event.receive(QByteArray(TagEventRecord::size, char(0xAA)));
    // Ten bytes arrive for a record of 25, so the other 15 must become zero and not stay 0xAA.
    event.receive(QByteArray::fromHex("00000000 0003 0A00 01 07"));
    QCOMPARE(event.bytes(), QByteArray::fromHex("00000000 0003 0A00 01 07") + zeros(15));

    ReadFlashAnswer read;
    read.receive(QByteArray(ReadFlashAnswer::size, char(0xAA)));
    // 18 bytes reach just one byte into the data. Struct_length reads 0x1111 here, yet the rest is
    // zero: receive goes by the bytes it was given, not by the length they claim.
    read.receive(QByteArray(18, char(0x11)));
    QCOMPARE(read.dataByte(0), quint8(0x11));
    QCOMPARE(read.dataByte(1), quint8(0));
    QCOMPARE(read.bytes().sliced(18), zeros(ReadFlashAnswer::size - 18));
}

void TestRecords::bytesBeyondRecordAreDropped()
{
    // Two events of 25 bytes back to back. One receive takes the first and ignores the second, so
    // a caller that may hold several messages has to split them itself.
    const QByteArray twoMessages = TagEventRecord::make(CMD_TAG_EVENT, 1, 0x11).bytes() +
                                   TagEventRecord::make(CMD_TAG_EVENT, 0, 0x22).bytes();
    TagEventRecord event;
    event.receive(twoMessages);
    QCOMPARE(event.bytes(), twoMessages.first(TagEventRecord::size));
    QCOMPARE(event.tagId(), quint64(0x11));

    WriteFlashAnswer written;
    written.receive(counting(40));
    QCOMPARE(written.bytes(), counting(WriteFlashAnswer::size));
}

void TestRecords::emptyMessageLeavesZeroRecord()
{
    // Begins with a filled record, so the zeros below show that an empty message clears the old
    // event instead of leaving it in place.
    TagEventRecord event = TagEventRecord::make(CMD_TAG_EVENT, 1, 0x11);
    event.receive(QByteArrayView());
    QCOMPARE(event.bytes(), zeros(TagEventRecord::size));
    event.receive(QByteArray());
    QCOMPARE(event.bytes(), zeros(TagEventRecord::size));
}

// No application object is created; the records are plain bytes and need no event loop. The moc
// include below is required because the Q_OBJECT class is declared in a source file.
QTEST_APPLESS_MAIN(TestRecords)
#include "tst_records.moc"
