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
    QTemporaryFile file;
    if (!file.open())
        return "(no file)";
    {
        cli::Output out(file.handle());
        cli::writeRecordHeader(out, format);
        cli::writeRecord(out, format, bytes);
        out.flush();
    }
    QFile written(file.fileName());
    if (!written.open(QIODevice::ReadOnly))
        return "(not read)";
    return written.readAll();
}

} // namespace

class TestEventFields : public QObject
{
    Q_OBJECT

private slots:
    void outputsOfARecord_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("windowCsv");
        QTest::addColumn<QByteArray>("clientCsv");
        QTest::addColumn<QByteArray>("json");
        const QByteArray spaces(42, ' ');
        QTest::newRow("buffered event")
            << QByteArray::fromHex("00000000 0103 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02")
            << QByteArray("00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02")
            << QByteArray("00000000,0301,0019,01,71605F4E3D2C1B0A,A7A6A5A4A3A2A1,"
                          "47189551472681633,02\r\n")
            << QByteArray("00000000,0301,0019,01,71605F4E3D2C1B0A,A7A6A5A4A3A2A1,"
                          "47189551472681633,02\n")
            << QByteArray("{\"init\":\"00000000\",\"cmd\":\"0301\",\"length\":\"0019\","
                          "\"action\":\"01\",\"tag\":\"71605F4E3D2C1B0A\","
                          "\"timestamp\":\"A7A6A5A4A3A2A1\",\"timestamp_value\":47189551472681633,"
                          "\"filterset\":\"02\"}\n");
        QTest::newRow("every field FF, a live event")
            << QByteArray::fromHex("FFFFFFFF 0003 1900 FF FFFFFFFFFFFFFFFF FFFFFFFFFFFFFF FF")
            << QByteArray("FFFFFFFF  0300  0019  FF  FFFFFFFFFFFFFFFF  FFFFFFFFFFFFFF  FF")
            << QByteArray("FFFFFFFF,0300,0019,FF,FFFFFFFFFFFFFFFF,FFFFFFFFFFFFFF,"
                          "72057594037927935,FF\r\n")
            << QByteArray("FFFFFFFF,0300,0019,FF,FFFFFFFFFFFFFFFF,FFFFFFFFFFFFFF,"
                          "72057594037927935,FF\n")
            << QByteArray("{\"init\":\"FFFFFFFF\",\"cmd\":\"0300\",\"length\":\"0019\","
                          "\"action\":\"FF\",\"tag\":\"FFFFFFFFFFFFFFFF\","
                          "\"timestamp\":\"FFFFFFFFFFFFFF\",\"timestamp_value\":72057594037927935,"
                          "\"filterset\":\"FF\"}\n");
        QTest::newRow("every field zero")
            << QByteArray::fromHex("00000000 0000 1900 00 0000000000000000 00000000000000 00")
            << QByteArray("00000000  0000  0019  00  0000000000000000  00000000000000  00")
            << QByteArray("00000000,0000,0019,00,0000000000000000,00000000000000,0,00\r\n")
            << QByteArray("00000000,0000,0019,00,0000000000000000,00000000000000,0,00\n")
            << QByteArray("{\"init\":\"00000000\",\"cmd\":\"0000\",\"length\":\"0019\","
                          "\"action\":\"00\",\"tag\":\"0000000000000000\","
                          "\"timestamp\":\"00000000000000\",\"timestamp_value\":0,"
                          "\"filterset\":\"00\"}\n");
        QTest::newRow("head alone")
            << QByteArray::fromHex("00000000 0103 0800") << "00000000  0301  0008" + spaces
            << QByteArray("00000000,0301,0008,,,,,\r\n") << QByteArray("00000000,0301,0008,,,,,\n")
            << QByteArray("{\"init\":\"00000000\",\"cmd\":\"0301\","
                          "\"length\":\"0008\"}\n");
        QTest::newRow("every byte FF: a head of length FFFF")
            << QByteArray(25, '\xFF') << "FFFFFFFF  FFFF  FFFF" + spaces
            << QByteArray("FFFFFFFF,FFFF,FFFF,,,,,\r\n") << QByteArray("FFFFFFFF,FFFF,FFFF,,,,,\n")
            << QByteArray("{\"init\":\"FFFFFFFF\",\"cmd\":\"FFFF\",\"length\":\"FFFF\"}\n");
        QTest::newRow("cut short: zero past its end")
            << QByteArray::fromHex("12345678 01") << "78563412  0001  0000" + spaces
            << QByteArray("78563412,0001,0000,,,,,\r\n") << QByteArray("78563412,0001,0000,,,,,\n")
            << QByteArray("{\"init\":\"78563412\",\"cmd\":\"0001\",\"length\":\"0000\"}\n");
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
        EventFields expected;
        for (std::size_t i = 0; i < eventLinePlaces.size(); ++i)
            expected.texts[i] =
                QString::fromLatin1(line.mid(eventLinePlaces[i].start, eventLinePlaces[i].width))
                    .trimmed();
        QCOMPARE(eventFields(record), expected);

        QByteArray saved;
        quillet::appendSaved(saved, record, quillet::SaveFormat::Csv);
        QCOMPARE(saved, windowCsv);
        const QByteArray clientHeader =
            "init,cmd,length,action,tag,timestamp,timestamp_value,filterset\n";
        QCOMPARE(clientOutput(cli::RecordFormat::Csv, bytes), clientHeader + clientCsv);
        QCOMPARE(clientOutput(cli::RecordFormat::Jsonl, bytes), json);
        QCOMPARE(clientOutput(cli::RecordFormat::Line, bytes), line + '\n');
    }

    void headers()
    {
        QCOMPARE(quillet::savedHeader(quillet::SaveFormat::Csv),
                 QByteArray("Struct_init,Struct_Cmd,Struct_Length,Struct_Action,TAG_ID,Timestamp,"
                            "Timestamp (decimal),Filterset\r\n"));
        QCOMPARE(quillet::savedHeader(quillet::SaveFormat::Lines), QByteArray());
    }
};

QTEST_MAIN(TestEventFields)
#include "tst_eventfields.moc"
