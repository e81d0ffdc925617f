// Every output of an event record, each made from the one field table: the event line and the
// field texts, the event tool's CSV, the command-line client's CSV and JSON. Literal bytes per
// record, so that a change of the table or of a writer shows as the bytes it changes.
#include "cli/formats.h"
#include "cli/output.h"
#include "protocol/eventline.h"
#include "quillet/eventsave.h"

#include <QFile>
#include <QTemporaryFile>
#include <QTest>

using namespace dravion;

namespace {

// What the client writes for the records, header first, as its standard output would have it.
QByteArray clientOutput(cli::RecordFormat format, const QByteArray& bytes)
{
    // A file stands in for standard output because the writer is given a file handle. It is
    // removed when this object dies, so the bytes are read back before the return.
    QTemporaryFile file;
    // Both failure texts are returned as if they were output. They equal no expected value, so the
    // comparison in the caller fails and shows the reason.
    if (!file.open())
        return "(no file)";
    {
        // The inner block flushes the writer and ends its life before the file is opened again by
        // name. Read earlier, the file could lack bytes still held by the writer.
        cli::Output out(file.handle());
        cli::writeRecordHeader(out, format);
        // The time of receipt is a fixed text, so the last column can stand in the expected bytes.
        cli::writeRecord(out, format, bytes, "2026-01-02T03:04:05.678Z");
        out.flush();
    }
    QFile written(file.fileName());
    if (!written.open(QIODevice::ReadOnly))
        return "(not read)";
    return written.readAll();
}

} // namespace

// The rows of one table go through each writer, so a row fails at the first writer whose bytes
// differ. The number test covers the decimal forms on their own, and the header test covers the
// saved file's first line.
class TestEventFields : public QObject
{
    Q_OBJECT

private slots:
    // Multi-byte fields arrive lowest byte first: `0103` is command 0301 and `1900` is length
    // 0019, which is 25. The field widths 4, 2, 2, 1, 8, 7 and 1 add up to those 25 bytes.
    void outputsOfARecord_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("windowCsv");
        QTest::addColumn<QByteArray>("clientCsv");
        QTest::addColumn<QByteArray>("json");
        // A full line has 62 characters. The three head fields with the gaps between them take 8 +
        // 2 + 4 + 2 + 4 = 20, so a line with the head alone is padded with 42 spaces.
        const QByteArray spaces(42, ' ');
        // The two CSV forms differ on purpose. The window writes bare hex and ends with CR LF; the
        // client puts 0x before hex, writes length and action in decimal and ends with LF.
        QTest::newRow("buffered event")
            << QByteArray::fromHex("00000000 0103 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02")
            << QByteArray("00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02")
            << QByteArray("00000000,0301,0019,01,71605F4E3D2C1B0A,A7A6A5A4A3A2A1,"
                          "47189551472681633,02\r\n")
            << QByteArray("0x00000000,0x0301,25,1,0x71605F4E3D2C1B0A,0xA7A6A5A4A3A2A1,"
                          "47189551472681633,0x02,2026-01-02T03:04:05.678Z\n")
            << QByteArray("{\"init\":\"00000000\",\"cmd\":\"0301\",\"length\":25,"
                          "\"action\":1,\"tag\":\"71605F4E3D2C1B0A\","
                          "\"timestamp\":\"A7A6A5A4A3A2A1\",\"timestamp_value\":47189551472681633,"
                          "\"filterset\":\"02\",\"received\":\"2026-01-02T03:04:05.678Z\"}\n");
        // The length stays 0019 here, because any other length would leave only the head. The
        // seven timestamp bytes give the largest value, 2^56 - 1 = 72057594037927935.
        QTest::newRow("every field FF, a live event")
            << QByteArray::fromHex("FFFFFFFF 0003 1900 FF FFFFFFFFFFFFFFFF FFFFFFFFFFFFFF FF")
            << QByteArray("FFFFFFFF  0300  0019  FF  FFFFFFFFFFFFFFFF  FFFFFFFFFFFFFF  FF")
            << QByteArray("FFFFFFFF,0300,0019,FF,FFFFFFFFFFFFFFFF,FFFFFFFFFFFFFF,"
                          "72057594037927935,FF\r\n")
            << QByteArray("0xFFFFFFFF,0x0300,25,255,0xFFFFFFFFFFFFFFFF,0xFFFFFFFFFFFFFF,"
                          "72057594037927935,0xFF,2026-01-02T03:04:05.678Z\n")
            << QByteArray("{\"init\":\"FFFFFFFF\",\"cmd\":\"0300\",\"length\":25,"
                          "\"action\":255,\"tag\":\"FFFFFFFFFFFFFFFF\","
                          "\"timestamp\":\"FFFFFFFFFFFFFF\",\"timestamp_value\":72057594037927935,"
                          "\"filterset\":\"FF\",\"received\":\"2026-01-02T03:04:05.678Z\"}\n");
        // A field that is present and zero is written as 0, in JSON too. This keeps it apart from
        // a field the record does not have, as in the next row.
        QTest::newRow("every field zero")
            << QByteArray::fromHex("00000000 0000 1900 00 0000000000000000 00000000000000 00")
            << QByteArray("00000000  0000  0019  00  0000000000000000  00000000000000  00")
            << QByteArray("00000000,0000,0019,00,0000000000000000,00000000000000,0,00\r\n")
            << QByteArray("0x00000000,0x0000,25,0,0x0000000000000000,0x00000000000000,0,0x00,"
                          "2026-01-02T03:04:05.678Z\n")
            << QByteArray("{\"init\":\"00000000\",\"cmd\":\"0000\",\"length\":25,"
                          "\"action\":0,\"tag\":\"0000000000000000\","
                          "\"timestamp\":\"00000000000000\",\"timestamp_value\":0,"
                          "\"filterset\":\"00\",\"received\":\"2026-01-02T03:04:05.678Z\"}\n");
        // Five columns have no value: action, tag, timestamp, its decimal form and filterset. CSV
        // keeps their commas so that the columns stay in place, while JSON leaves the keys out.
        QTest::newRow("head alone")
            << QByteArray::fromHex("00000000 0103 0800") << "00000000  0301  0008" + spaces
            << QByteArray("00000000,0301,0008,,,,,\r\n")
            << QByteArray("0x00000000,0x0301,8,,,,,,2026-01-02T03:04:05.678Z\n")
            << QByteArray("{\"init\":\"00000000\",\"cmd\":\"0301\","
                          "\"length\":8,\"received\":\"2026-01-02T03:04:05.678Z\"}\n");
        // All 25 bytes are there, but the length field reads 65535. The later fields stay empty,
        // so the number of bytes received does not decide this.
        QTest::newRow("every byte FF: a head of length FFFF")
            << QByteArray(25, '\xFF') << "FFFFFFFF  FFFF  FFFF" + spaces
            << QByteArray("FFFFFFFF,FFFF,FFFF,,,,,\r\n")
            << QByteArray("0xFFFFFFFF,0xFFFF,65535,,,,,,2026-01-02T03:04:05.678Z\n")
            << QByteArray("{\"init\":\"FFFFFFFF\",\"cmd\":\"FFFF\",\"length\":65535,"
                          "\"received\":\"2026-01-02T03:04:05.678Z\"}\n");
        // Five bytes fill the first field and half of the command. The missing half counts as
        // zero, giving 0001, and so does the whole length.
        QTest::newRow("cut short: zero past its end")
            << QByteArray::fromHex("12345678 01") << "78563412  0001  0000" + spaces
            << QByteArray("78563412,0001,0000,,,,,\r\n")
            << QByteArray("0x78563412,0x0001,0,,,,,,2026-01-02T03:04:05.678Z\n")
            << QByteArray("{\"init\":\"78563412\",\"cmd\":\"0001\",\"length\":0,"
                          "\"received\":\"2026-01-02T03:04:05.678Z\"}\n");
    }
    void outputsOfARecord()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, windowCsv);
        QFETCH(QByteArray, clientCsv);
        QFETCH(QByteArray, json);
        TagEventRecord record;
        record.receive(bytes);

        QCOMPARE(eventLine(record).toLatin1(), line);
        // The expected fields are cut out of the literal line at the places the table gives.
        // Trimming turns the blanks of a missing field into an empty text, as the record's own
        // fields have it.
        EventFields expected;
        for (std::size_t i = 0; i < eventLinePlaces.size(); ++i)
            expected.texts[i] =
                QString::fromLatin1(line.mid(eventLinePlaces[i].start, eventLinePlaces[i].width))
                    .trimmed();
        QCOMPARE(eventFields(record), expected);

        // `appendSaved` adds to what the array holds, so it starts empty. The result has no
        // header, which `headers` checks by itself.
        QByteArray saved;
        quillet::appendSaved(saved, record, quillet::SaveFormat::Csv);
        QCOMPARE(saved, windowCsv);
        // Only the client's CSV starts with a header. The JSON and line comparisons below expect
        // the record alone, although the header call is made for them too.
        const QByteArray clientHeader =
            "init,cmd,length,action,tag,timestamp,timestamp_value,filterset,received\n";
        QCOMPARE(clientOutput(cli::RecordFormat::Csv, bytes), clientHeader + clientCsv);
        QCOMPARE(clientOutput(cli::RecordFormat::Jsonl, bytes), json);
        QCOMPARE(clientOutput(cli::RecordFormat::Line, bytes), line + '\n');
    }

    // The numbers the client writes, read back as a reader of the output would: the decimal
    // texts of the values on each side of the writer's ways of writing them (one digit, two,
    // the conversions, the timestamp's last eight digits apart).
    void clientNumbers_data()
    {
        QTest::addColumn<quint8>("action");
        QTest::addColumn<quint64>("timestamp");
        // Ten to the eighth, the point where the last eight digits are split off. 123 times this
        // plus 45 is 12300000045, whose lower part needs its zeros: without them it would read
        // 12345.
        const quint64 eight = 100'000'000;
        const std::pair<const char*, quint64> timestamps[] = {
            {"0", 0},
            {"9", 9},
            {"10", 10},
            {"99", 99},
            {"100", 100},
            {"below 2^32", 0xFFFF'FFFF},
            {"eight digits", eight - 1},
            {"nine digits, eight zeros", eight},
            {"zeros inside the last eight", eight * 123 + 45},
            {"the last eight all nines", eight * 7 + eight - 1},
            {"ten digits", quint64(4'999'999) * 1000 + 17},
            {"largest", (quint64(1) << 56) - 1},
        };
        // The six actions are dealt out in turn over the twelve timestamps, so each is used twice
        // and the table has 12 rows, not 72.
        const quint8 actions[] = {0, 9, 10, 99, 100, 255};
        for (std::size_t i = 0; i < std::size(timestamps); ++i)
            QTest::addRow("timestamp %s", timestamps[i].first)
                << actions[i % std::size(actions)] << timestamps[i].second;
    }
    void clientNumbers()
    {
        QFETCH(quint8, action);
        QFETCH(quint64, timestamp);
        const QByteArray bytes =
            TagEventRecord::make(CMD_TAG_EVENT, action, 0x1E05, timestamp, 3).bytes();
        // The split gives three parts: the header, the record and the empty text after the last
        // line end.
        const QList<QByteArray> csv = clientOutput(cli::RecordFormat::Csv, bytes).split('\n');
        QCOMPARE(csv.size(), 3);
        const QList<QByteArray> columns = csv[1].split(',');
        QCOMPARE(columns.size(), 9);
        QCOMPARE(columns[2], QByteArray("25"));
        QCOMPARE(columns[3], QByteArray::number(action));
        // Upper case is applied before the prefix is added, so the x stays small. Timestamp 100
        // becomes 0x00000000000064, always with fourteen digits.
        QCOMPARE(columns[5],
                 "0x" + QByteArray::number(timestamp, 16).toUpper().rightJustified(14, '0'));
        QCOMPARE(columns[6], QByteArray::number(timestamp));

        const QByteArray json = clientOutput(cli::RecordFormat::Jsonl, bytes);
        // The colon before and the comma after fix both ends of the number. Without the comma, a
        // search for 10 would also be met by 100.
        QVERIFY2(json.contains("\"action\":" + QByteArray::number(action) + ','), json);
        QVERIFY2(json.contains("\"timestamp_value\":" + QByteArray::number(timestamp) + ','), json);
    }

    void headers()
    {
        // Eight names, one for each column of the window's CSV rows above; the client's ninth, the
        // time of receipt, is not saved here.
        QCOMPARE(quillet::savedHeader(quillet::SaveFormat::Csv),
                 QByteArray("Struct_init,Struct_Cmd,Struct_Length,Struct_Action,TAG_ID,Timestamp,"
                            "Timestamp (decimal),Filterset\r\n"));
        QCOMPARE(quillet::savedHeader(quillet::SaveFormat::Lines), QByteArray());
    }
};

// The moc file is included below because the test class is declared in a source file, not in a
// header.
QTEST_MAIN(TestEventFields)
#include "tst_eventfields.moc"
