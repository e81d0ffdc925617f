// The packet captures of a session, read by Debian's capinfos and tshark (with the dissector of
// wireshark/dravion.lua): the file opens, TCP's analysis finds nothing wrong, and the dissector
// gives back the records that were written, however they were cut into pieces.

#include "protocol/pcapwriter.h"
#include "protocol/records.h"
#include "protocol/valuetexts.h"
#include "tsharktools.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace dravion;
using namespace dravion::test;

namespace {

// Ends in 123,456 microseconds, so a writer that dropped or rounded the fraction would show:
// toolsReadTheFile() expects the first packet at 1798000000.123456000.
constexpr qint64 start = 1'798'000'000'123'456; // microseconds since the epoch
const PcapEndpoint client{0x7F000001, 50123};
// The TCP-only runs: an installed dissector would decode every record of the big session, slowly.
const QString noDissector = QStringLiteral("--disable-protocol");
// The argument that follows noDissector on tshark's command line. The two go together and in this
// order.
const QString noDissectorValue = QStringLiteral("dravion");

// What one PcapWriter::send() call is given. A piece is not a segment: one longer than
// PcapWriter::maxSegment reaches the file as several.
struct Piece
{
    PcapWriter::Side side;
    QByteArray bytes;
};
using Pieces = QList<Piece>;

Piece fromReader(const QByteArray& bytes)
{
    return {PcapWriter::Side::Reader, bytes};
}
Piece fromClient(const QByteArray& bytes)
{
    return {PcapWriter::Side::Client, bytes};
}

// A 25-byte record whose values all follow from i, so that a lost, repeated or swapped record
// changes the text compared. For i = 3: action 1, tag E004010000000003, a timestamp 3000 above the
// base and filterset 3.
QByteArray tagEvent(int i, quint16 cmd = CMD_GET_BUFFER)
{
    return TagEventRecord::make(cmd, quint8(i % 2), 0xE004'0100'0000'0000ULL + quint64(i),
                                0x00A1'B2C3'D4E5'F607ULL + quint64(i) * 1000, quint8(i % 7))
        .bytes();
}

// The record as `dravion buffer get --format csv` prints it.
QString csvOf(const QByteArray& bytes)
{
    TagEventRecord r;
    r.receive(bytes);
    QStringList texts{hexText(r.structInit(), 8), hexText(r.structCmd(), 4),
                      hexText(r.structLength(), 4)};
    // Only a record of the full event length has the five event columns filled. Any other gets
    // five empty ones, so each line keeps eight columns: a clear buffer answer gives
    // 00000000,0302,0008,,,,, with nothing after the length.
    if (r.structLength() == TagEventRecord::length)
        texts << hexText(r.structAction(), 2) << tagText(r.tagId()) << timestampText(r.timestamp())
              << QString::number(r.timestamp()) << hexText(r.filterset(), 2);
    else
        texts << QString() << QString() << QString() << QString() << QString();
    return texts.join(QLatin1Char(','));
}

// A message as the test expects it: direction, kind and, for a record from the reader, its csv
// line, for anything else its summary.
QString expectedRecord(const QByteArray& bytes)
{
    // The prefix is direction 1, from the reader, and kind 2, a record. It has to match what
    // describe() puts in front of the same message.
    return QStringLiteral("1 2 ") + csvOf(bytes);
}
// Brings a dissected message into the form of the expected lists: direction (0 client, 1 reader),
// kind, text. The kinds expected in this test are 1 for a login, 2 for a record, 3 for a password
// refusal, 4 for a reader error and 6 for bytes not read.
QString describe(const Message& m)
{
    const QString text =
        m.direction == 1 && m.kind == 2 ? m.csv() : m.field(QStringLiteral("summary"));
    return QStringLiteral("%1 %2 %3").arg(m.direction).arg(m.kind).arg(text);
}

// The pieces cut into bits of `size` bytes, each its own segment.
Pieces cutInto(const QByteArray& bytes, qsizetype size)
{
    // mid() stops at the end of the bytes, so the last piece may be shorter: 100 bytes cut by 7
    // give 14 pieces of 7 and one of 2. The size must be above zero, or the loop would not
    // advance.
    Pieces pieces;
    for (qsizetype at = 0; at < bytes.size(); at += size)
        pieces.append(fromReader(bytes.mid(at, size)));
    return pieces;
}

QByteArray concat(const QList<QByteArray>& parts)
{
    QByteArray all;
    for (const QByteArray& part : parts)
        all += part;
    return all;
}

// Writes the session: the handshake, the pieces a millisecond apart, the client's close.
bool writeSession(const QString& path, quint16 readerPort, const Pieces& pieces,
                  QString* error = nullptr)
{
    // After the first call that fails, && keeps the later writer calls from running, so the error
    // text read at the end belongs to that failure. The times only grow: connect at start, the
    // first piece 1000 microseconds later, the close 1000 after the last piece.
    PcapWriter writer(client, {0x7F000001, readerPort});
    bool ok = writer.open(path) && writer.connect(start);
    qint64 time = start;
    for (const Piece& piece : pieces) {
        time += 1000;
        ok = ok && writer.send(piece.side, time, piece.bytes);
    }
    ok = ok && writer.close(PcapWriter::Side::Client, time + 1000);
    // Filled in on success too, so callers go by the returned bool and not by whether the text is
    // empty.
    if (error)
        *error = writer.errorString();
    return ok;
}

} // namespace

// Each test writes a session with writeSession() into the temporary folder, under a file name of
// its own, and lets the Wireshark tools judge the file. initTestCase() has to run first: it checks
// that the tools and the dissector can be used and builds the big session. A skip or failure there
// keeps the other tests from running. The big session serves the two TCP tests, which switch the
// dissector off; the dissector tests write short sessions of their own.
class TestPcapWriter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void toolsReadTheFile();
    void checksumsAndSequenceNumbersHold();
    void dissectorFields_data();
    void dissectorFields();
    void flashRecordsByName();
    void readerPortByPreference();
    void unwritableFile();

private:
    QTemporaryDir dir_;
    // Built once in initTestCase() and only read afterwards, so the byte totals below stay right
    // for both tests that write it.
    Pieces bigSession_;
    qint64 bigClientBytes_ = 0;
    qint64 bigReaderBytes_ = 0;
};

void TestPcapWriter::initTestCase()
{
#ifdef Q_OS_WIN
    QSKIP("tshark and capinfos are programs of the Linux machine: started from a Windows test "
          "under Wine their output does not come back");
#endif
    if (tsharkProgram().isEmpty() || capinfosProgram().isEmpty())
        QSKIP("tshark or capinfos is not installed (scripts/install-deps installs them)");
    // A missing script fails the run, unlike missing tools, which skip it: the script belongs to
    // the project and not to the machine.
    QVERIFY(QFileInfo::exists(dissectorScript()));
    if (!dissectorLoad().unusable.isEmpty())
        QSKIP(qPrintable(dissectorLoad().unusable));
    QVERIFY(dir_.isValid());

    // A login, a get buffer answered by 6,000 records in one piece (more than two segments'
    // worth, records cut at the segments' edges), and 60 MB more in 4 MB pieces: the receiver
    // has to acknowledge as it goes.
    QList<QByteArray> records;
    // 6,000 records of 25 bytes make 150,000 bytes. At 65,495 bytes a segment that is two full
    // segments and one of 19,010, and since 65,495 is no multiple of 25, the first edge falls
    // inside a record.
    for (int i = 0; i < 6000; ++i)
        records.append(tagEvent(i));
    // The zero written in the literal is part of the byte array: seven bytes, a password of six
    // and its end.
    bigSession_ = {fromClient(QByteArrayLiteral("secret\0")),
                   fromClient(BufferCommand::make(CMD_GET_BUFFER).bytes()),
                   fromReader(concat(records))};
    // 4,000 records are 100,000 bytes, and 40 times that is one piece of 4,000,000 bytes. Fifteen
    // of them make the 60 MB.
    const QByteArray block = concat(records.mid(0, 4000)).repeated(40);
    for (int i = 0; i < 15; ++i)
        bigSession_.append(fromReader(block));
    bigSession_.append(fromClient(BufferCommand::make(CMD_CLEAR_BUFFER).bytes()));
    bigSession_.append(fromReader(BufferCommand::make(CMD_CLEAR_BUFFER).bytes()));
    // Totals taken from the pieces themselves, for comparison with the payload lengths tshark
    // reports for each direction.
    for (const Piece& piece : std::as_const(bigSession_))
        (piece.side == PcapWriter::Side::Client ? bigClientBytes_ : bigReaderBytes_) +=
            piece.bytes.size();
}

void TestPcapWriter::toolsReadTheFile()
{
    const QString path = dir_.filePath(QStringLiteral("big.pcap"));
    QString error;
    QVERIFY2(writeSession(path, 2683, bigSession_, &error), qPrintable(error));

    const ToolRun info = runTool(capinfosProgram(), {path});
    QVERIFY2(info.ok(), info.err.constData());
    QVERIFY2(info.out.contains("pcap"), info.out.constData());
    QVERIFY2(info.out.contains("Ethernet"), info.out.constData());

    const ToolRun stats =
        runTool(tsharkProgram(),
                {QStringLiteral("-n"), noDissector, noDissectorValue, QStringLiteral("-r"), path,
                 QStringLiteral("-q"), QStringLiteral("-z"), QStringLiteral("io,stat,0")});
    QVERIFY2(stats.ok(), stats.err.constData());
    QVERIFY2(stats.out.contains("Frames"), stats.out.constData());

    // Every payload byte of each direction, in segments of at most 65,495 bytes; the first packet
    // at the session's start, and the connection whole: SYN, SYN-ACK, ACK, data, FIN (31).
    const ToolRun lengths =
        runTool(tsharkProgram(),
                {QStringLiteral("-n"), noDissector, noDissectorValue, QStringLiteral("-r"), path,
                 QStringLiteral("-T"), QStringLiteral("fields"), QStringLiteral("-e"),
                 QStringLiteral("tcp.srcport"), QStringLiteral("-e"), QStringLiteral("tcp.len"),
                 QStringLiteral("-e"), QStringLiteral("frame.time_epoch"), QStringLiteral("-e"),
                 QStringLiteral("tcp.completeness"), QStringLiteral("-e"),
                 QStringLiteral("tcp.analysis.bytes_in_flight")});
    QVERIFY2(lengths.ok(), lengths.err.constData());
    qint64 clientBytes = 0;
    qint64 readerBytes = 0;
    int largest = 0;
    qint64 mostInFlight = 0;
    // The newline at the end is cut off first; otherwise split() would add an empty last line,
    // which fails the check for five columns and would also be taken for the last packet.
    const QList<QByteArray> lines = lengths.out.chopped(1).split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> columns = line.split('\t');
        QCOMPARE(columns.size(), 5);
        const int length = columns[1].toInt();
        // Packets without unacknowledged data leave this column empty. toLongLong() turns that
        // into 0, which cannot raise the maximum. The limit checked further down, 65535 << 7, is
        // 8,388,480 bytes.
        mostInFlight = std::max(mostInFlight, columns[4].toLongLong());
        largest = std::max(largest, length);
        (columns[0].toInt() == client.port ? clientBytes : readerBytes) += length;
    }
    QCOMPARE(clientBytes, bigClientBytes_);
    QCOMPARE(readerBytes, bigReaderBytes_);
    // Equality and not just a limit: the big pieces have to fill at least one segment completely,
    // so a writer that cuts too small fails as well.
    QCOMPARE(largest, int(PcapWriter::maxSegment));
    // Never more unacknowledged than the receiver's window (65,535 scaled by 2^7) allows.
    QVERIFY2(mostInFlight > 0 && mostInFlight <= 65535 << 7, QByteArray::number(mostInFlight));
    QCOMPARE(lines.first().split('\t')[2], QByteArray("1798000000.123456000"));
    // tshark adds up 1 for SYN, 2 for SYN-ACK, 4 for ACK, 8 for data and 16 for FIN; a reset would
    // add 32. The last packet is the one to ask, as by then every part has been seen.
    QCOMPARE(lines.last().split('\t')[3], QByteArray("31"));
}

void TestPcapWriter::checksumsAndSequenceNumbersHold()
{
    const QString path = dir_.filePath(QStringLiteral("analysis.pcap"));
    QVERIFY(writeSession(path, 2683, bigSession_));
    // Nothing that TCP's analysis flags (a segment not captured, an ACK of unseen bytes, a full
    // window, a retransmission, ...), and every checksum right.
    const ToolRun flagged = runTool(
        tsharkProgram(),
        {QStringLiteral("-n"), noDissector, noDissectorValue, QStringLiteral("-r"), path,
         QStringLiteral("-o"), QStringLiteral("tcp.check_checksum:TRUE"), QStringLiteral("-o"),
         QStringLiteral("ip.check_checksum:TRUE"), QStringLiteral("-Y"),
         QStringLiteral("tcp.analysis.flags || tcp.checksum.status != 1 || "
                        "ip.checksum.status != 1 || _ws.expert.severity >= warning")});
    // Has to come before the check for empty output, because a run that failed early may print no
    // packets either. Checksum checking is switched on above since an unchecked sum does not have
    // status 1 and would match the filter.
    QVERIFY2(flagged.ok(), flagged.err.constData());
    QVERIFY2(flagged.out.isEmpty(), flagged.out.left(2000).constData());
}

// Each row gives the reader's port, the pieces to write and the messages in the form of
// describe(). The rows built on `answered` carry the same bytes cut differently, so they must all
// give the same list.
void TestPcapWriter::dissectorFields_data()
{
    QTest::addColumn<quint16>("port");
    QTest::addColumn<Pieces>("pieces");
    QTest::addColumn<QStringList>("expected");

    const QByteArray login = QByteArrayLiteral("secret\0");
    const QByteArray get = BufferCommand::make(CMD_GET_BUFFER).bytes();
    const QStringList asked{QStringLiteral("0 1 login, a password of 6 bytes"),
                            QStringLiteral("0 2 get buffer")};
    // The third record is a live event among buffered ones, so the command has to be read from
    // each record and not carried over from the one before.
    const QList<QByteArray> records{tagEvent(1), tagEvent(2), tagEvent(3, CMD_TAG_EVENT),
                                    tagEvent(4)};
    QStringList answered = asked;
    for (const QByteArray& r : records)
        answered << expectedRecord(r);

    Pieces whole{fromClient(login), fromClient(get)};
    for (const QByteArray& r : records)
        whole.append(fromReader(r));
    QTest::newRow("whole records, on the registered port") << quint16(2683) << whole << answered;

    // The head of a record is 8 bytes, so the first segment of 7 ends before even the length is
    // complete. The 100 bytes make 15 segments.
    QTest::newRow("records split, 7 bytes a segment")
        << quint16(40001)
        << (Pieces{fromClient(login), fromClient(get)} + cutInto(concat(records), 7)) << answered;
    // The loop over the login includes its zero byte, so the end of the password arrives in a
    // segment of its own.
    QTest::newRow("a byte a segment, the login too") << quint16(40001) << ([&] {
        Pieces p;
        for (char c : login)
            p.append(fromClient(QByteArray(1, c)));
        p.append(fromClient(get));
        return p + cutInto(concat(records), 1);
    })() << answered;
    // The login and the command share one segment, so the zero byte inside it is what separates
    // them.
    QTest::newRow("records merged into one segment")
        << quint16(40001) << Pieces{fromClient(login + get), fromReader(concat(records))}
        << answered;

    // A record's edge, a segment's edge and the next record cut anywhere: 25 + 10 | 15 + 25 + 25.
    const QByteArray all = concat(records);
    QTest::newRow("split and merged") << quint16(40001)
                                      << Pieces{fromClient(login), fromClient(get),
                                                fromReader(all.left(35)), fromReader(all.mid(35))}
                                      << answered;

    // Numbers are sent low byte first: 0103 is command 0x0301 and 0300 is length 3. The record
    // still takes its 8 bytes, and records[0] right behind it must be found at the ninth.
    const QByteArray shortHead = QByteArray::fromHex("00000000"
                                                     "0103"
                                                     "0300"); // Struct_Length 3: the head alone
    QTest::newRow("a length below the head")
        << quint16(40001)
        << Pieces{fromClient(get), fromReader(shortHead + records[0]), fromReader(records[1])}
        << QStringList{QStringLiteral("0 2 get buffer"), expectedRecord(shortHead),
                       expectedRecord(records[0]), expectedRecord(records[1])};

    // A refusal is read as soon as its four bytes are there, and nothing after it is.
    const QByteArray refusal = passwordRefusal().bytes();
    // The refusal has 8 bytes. Its first four decide; the other four and the 25 of records[0] are
    // the 29 not read, and the segment with records[1] adds the 25.
    QTest::newRow("password refusal")
        << quint16(40001)
        << Pieces{fromClient(QByteArrayLiteral("wrong\0")), fromReader(refusal.left(4)),
                  fromReader(refusal.mid(4) + records[0]), fromReader(records[1])}
        << QStringList{QStringLiteral("0 1 login, a password of 5 bytes"),
                       QStringLiteral("1 3 Password wrong!"),
                       QStringLiteral("1 6 29 bytes not read"),
                       QStringLiteral("1 6 25 bytes not read")};
    // Struct_init 1, low byte first, which ends the reading as a refusal does. What follows it in
    // the same segment gets no message of its own in the expected list.
    const QByteArray error = QByteArray::fromHex("01000000"
                                                 "0003"
                                                 "0800");
    QTest::newRow("reader error after a record, in one segment")
        << quint16(40001) << Pieces{fromClient(get), fromReader(records[0] + error + records[1])}
        << QStringList{QStringLiteral("0 2 get buffer"), expectedRecord(records[0]),
                       QStringLiteral("1 4 Dravion reports error! (Struct_init 00000001)")};
    QTest::newRow("no password: the first bytes are a record")
        << quint16(40001) << Pieces{fromClient(get), fromClient(get), fromReader(records[0])}
        << QStringList{QStringLiteral("0 2 get buffer"), QStringLiteral("0 2 get buffer"),
                       expectedRecord(records[0])};
}

void TestPcapWriter::dissectorFields()
{
    QFETCH(quint16, port);
    QFETCH(Pieces, pieces);
    QFETCH(QStringList, expected);

    // The row's name becomes the file's name, which gives each row its own file. A name with a
    // slash would point into a folder that does not exist.
    const QString path = dir_.filePath(QStringLiteral("%1.pcap").arg(QTest::currentDataTag()));
    QVERIFY(writeSession(path, port, pieces));
    // With two passes tshark dissects the packets again, so a dissector that let its state from
    // the first pass leak into the second would give other messages here.
    for (const Passes passes : {Passes::One, Passes::Two}) {
        QString error;
        const QList<Message> messages = dissect(path, port, &error, passes);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QStringList found;
        for (const Message& m : messages)
            found << describe(m);
        // The whole lists are compared, so an extra, missing or misplaced message fails the row.
        QCOMPARE(found, expected);
    }
}

void TestPcapWriter::flashRecordsByName()
{
    // Eight different bytes, so a tag read in the wrong byte order cannot look right.
    const quint64 tag = 0x7160'5F4E'3D2C'1B0AULL;
    WriteFlashRequest write;
    // The count given here has to agree with the six bytes of text that the loop below sets one by
    // one.
    write.setHeadPart(tag, 6);
    const QByteArray text = QByteArrayLiteral("H\xe9llo\x80");
    for (int i = 0; i < text.size(); ++i)
        write.setDataByte(i, quint8(text[i]));
    // Twelve bytes: a zero and a control code in the middle show that the data is taken by its
    // count and does not end at the zero.
    const QByteArray data = QByteArrayLiteral("Dravion\0\x01tag");
    const Pieces pieces{fromClient(ReadFlashRequest::make(tag, quint16(data.size())).bytes()),
                        fromReader(ReadFlashAnswer::make(tag, 0, data).message()),
                        fromClient(write.message()),
                        fromReader(WriteFlashAnswer::make(tag, 4).bytes()),
                        fromClient(ReadFlashRequest::make(tag, 112).bytes()),
                        fromReader(ReadFlashAnswer::make(tag, 3).message())};
    const QString path = dir_.filePath(QStringLiteral("flash.pcap"));
    QVERIFY(writeSession(path, 40002, pieces));
    const QList<Message> m = dissect(path, 40002);
    // Checked before any message is indexed. One message for each piece, in the order written.
    QCOMPARE(m.size(), 6);

    QCOMPARE(m[0].field(QStringLiteral("tag")), QStringLiteral("71605F4E3D2C1B0A"));
    QCOMPARE(m[0].field(QStringLiteral("byte_count")), QString::number(data.size()));
    QCOMPARE(m[0].field(QStringLiteral("zero_param")), QStringLiteral("0"));
    QCOMPARE(m[0].field(QStringLiteral("summary")),
             QStringLiteral("readflash 71605F4E3D2C1B0A, 12 bytes"));

    QCOMPARE(m[1].direction, 1);
    QCOMPARE(m[1].field(QStringLiteral("result")), QStringLiteral("0"));
    QCOMPARE(m[1].field(QStringLiteral("data")),
             QStringLiteral("44:72:61:76:69:6f:6e:00:01:74:61:67"));
    // As the tools show flash bytes as text: no zero bytes, control codes as their symbols.
    QCOMPARE(m[1].field(QStringLiteral("data.text")), QStringLiteral("Dravion\u2401tag"));

    QCOMPARE(m[2].field(QStringLiteral("length")), QStringLiteral("38"));
    QCOMPARE(m[2].field(QStringLiteral("byte_count")), QStringLiteral("6"));
    QCOMPARE(m[2].field(QStringLiteral("data")), QStringLiteral("48:e9:6c:6c:6f:80"));
    // The reader's code page, Windows-1252: E9 is é, 80 the euro sign.
    QCOMPARE(m[2].field(QStringLiteral("data.text")), QStringLiteral("H\u00e9llo\u20ac"));
    // Eleven colons separate twelve bytes: what follows the six data bytes is shown as a field of
    // its own and not as data.
    QCOMPARE(m[2].field(QStringLiteral("trailing")).count(QLatin1Char(':')), 11);

    QCOMPARE(m[3].field(QStringLiteral("result")), QStringLiteral("4"));
    QCOMPARE(m[3].field(QStringLiteral("summary")),
             QStringLiteral("writeflash answer 71605F4E3D2C1B0A: result 4, TAG busy!"));

    QCOMPARE(m[5].field(QStringLiteral("result")), QStringLiteral("3"));
    QCOMPARE(m[5].field(QStringLiteral("summary")),
             QStringLiteral("readflash answer 71605F4E3D2C1B0A: result 3, Read error!"));
}

void TestPcapWriter::readerPortByPreference()
{
    const QString path = dir_.filePath(QStringLiteral("preference.pcap"));
    QVERIFY(writeSession(path, 40003,
                         {fromClient(BufferCommand::make(CMD_CLEAR_BUFFER).bytes()),
                          fromReader(BufferCommand::make(CMD_CLEAR_BUFFER).bytes())}));
    // Neither on the registered port nor decoded as Dravion: nothing.
    const QStringList read =
        QStringList{QStringLiteral("-n"), QStringLiteral("-r"), path} + dissectorLoad().arguments;
    // Port 40003 means nothing to the dissector yet, although it is loaded through the same
    // arguments as in the second run. The two runs thus differ in the preference, which is what
    // the test is about.
    const ToolRun plain = runTool(
        tsharkProgram(), read + QStringList{QStringLiteral("-Y"), QStringLiteral("dravion")});
    QVERIFY2(plain.ok(), plain.err.constData());
    QVERIFY(plain.out.isEmpty());
    // The preference moves the dissector to the reader's port.
    const ToolRun moved =
        runTool(tsharkProgram(),
                read + QStringList{QStringLiteral("-o"), QStringLiteral("dravion.port:40003"),
                                   QStringLiteral("-Y"), QStringLiteral("dravion"),
                                   QStringLiteral("-T"), QStringLiteral("fields"),
                                   QStringLiteral("-e"), QStringLiteral("dravion.direction"),
                                   QStringLiteral("-e"), QStringLiteral("dravion.summary")});
    QVERIFY2(moved.ok(), moved.err.constData());
    // One line for each packet that carries a Dravion message; the display filter drops the
    // handshake and the close. The client's record is named by its command, the reader's is shown
    // as its Struct_init, command and length.
    QCOMPARE(moved.out, QByteArray("0\tclear buffer\n1\t00000000  0302  0008\n"));
}

void TestPcapWriter::unwritableFile()
{
    // A writer whose open() failed has to refuse data as well, and not only report the error once.
    PcapWriter writer(client, {0x7F000001, 2683});
    QVERIFY(!writer.open(dir_.filePath(QStringLiteral("no/such/folder/x.pcap"))));
    QVERIFY(!writer.errorString().isEmpty());
    QVERIFY(!writer.send(PcapWriter::Side::Client, start, "x"));
}

QTEST_GUILESS_MAIN(TestPcapWriter)
#include "tst_pcapwriter.moc"
