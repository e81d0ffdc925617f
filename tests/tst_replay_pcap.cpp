// The simulated reader playing a packet capture (pcap, pcapng) back: a client gets exactly the
// bytes the reader sent on the chosen TCP session, however the capture cut, repeated or
// reordered the segments; a capture without such a session is refused with what it holds.
#include "protocol/pcapwriter.h"
#include "protocol/records.h"
#include "simulator/simulator.h"
#include "tests/support/listeningreader.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <pcap/pcap.h>

#include <memory>

#include <sys/stat.h>

using namespace dravion;
using namespace dravion::sim;

namespace {

// Segments get this as their server port unless a test sets another; the rows with port 80 do so
// to be passed over.
constexpr quint16 readerPort = 2683;
const QByteArray marker = QByteArray::fromHex("EEEEEEEE");

// The last argument grows with the tag, so records of different tags differ in more than the tag
// itself. A record is 25 bytes, which the cuts in the rows below count on.
QByteArray tagEvent(quint8 action, quint64 tag)
{
    return TagEventRecord::make(CMD_GET_BUFFER, action, tag, 0x1234 + tag).bytes();
}

// One TCP segment of a crafted capture.
struct Segment
{
    // Added to a fixed start by writePcap() and packetBlock(), so 0 is the same instant in both
    // formats.
    qint64 microseconds;
    bool fromReader;
    // The first payload byte is therefore 1, and byte n of a stream has the number 1 + n.
    quint32 seq; // relative to the sender's first sequence number, 0 being its SYN
    quint8 flags;
    QByteArray payload;
    quint16 clientPort = 40000;
    quint16 serverPort = readerPort;
};
using Segments = QList<Segment>;

constexpr quint8 fin = 0x01;
constexpr quint8 syn = 0x02;
constexpr quint8 rst = 0x04;
constexpr quint8 ack = 0x10;

// frame() adds the relative number modulo 2^32: 0 to 255 stay just below the top and 256 comes
// round to 0. The 5000 of the "begins mid-session" row is written as 4744.
constexpr quint32 readerIsn = 0xFFFFFF00; // the stream's sequence numbers wrap
constexpr quint32 clientIsn = 1000;

// An Ethernet frame holding the IPv4 TCP segment (checksums left at 0: nothing reading them
// checks them).
QByteArray frame(const Segment& s)
{
    // Ethernet, IPv4 and TCP headers without options: 54 bytes before the payload, a number
    // fromPipe() uses again. Fields not set below stay 0, the Ethernet addresses among them.
    QByteArray f(14 + 20 + 20, '\0');
    uchar* b = reinterpret_cast<uchar*>(f.data());
    qToBigEndian<quint16>(0x0800, b + 12);
    uchar* ip = b + 14;
    // Version 4 and a header of 5 words of 4 bytes.
    ip[0] = 0x45;
    // The length covers both 20-byte headers and the payload but not the Ethernet head. It has 16
    // bits, so a payload must stay within 65,495 bytes.
    qToBigEndian<quint16>(quint16(40 + s.payload.size()), ip + 2);
    ip[8] = 64;
    // Protocol 6 is TCP.
    ip[9] = 6;
    const quint32 client = 0x7F000001;
    const quint32 reader = 0x7F000002;
    qToBigEndian<quint32>(s.fromReader ? reader : client, ip + 12);
    qToBigEndian<quint32>(s.fromReader ? client : reader, ip + 16);
    uchar* tcp = ip + 20;
    qToBigEndian<quint16>(s.fromReader ? s.serverPort : s.clientPort, tcp);
    qToBigEndian<quint16>(s.fromReader ? s.clientPort : s.serverPort, tcp + 2);
    qToBigEndian<quint32>((s.fromReader ? readerIsn : clientIsn) + s.seq, tcp + 4);
    // The TCP header length in words of 4 bytes sits in the upper half of the byte: 5 words, 20
    // bytes, so the payload follows directly.
    tcp[12] = 5 << 4;
    tcp[13] = s.flags;
    return f + s.payload;
}

// The segments as libpcap writes a capture of them.
bool writePcap(const QString& path, const Segments& segments)
{
    // A handle without a device: it just gives the dump its link type, Ethernet, and its largest
    // packet size for the file's head.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
    pcap_dumper_t* dumper = pcap_dump_open(dead, QFile::encodeName(path).constData());
    if (!dumper) {
        pcap_close(dead);
        return false;
    }
    for (const Segment& s : segments) {
        const QByteArray bytes = frame(s);
        pcap_pkthdr header{};
        // 1,800,000,000 s is 2027-01-15 08:00:00 UTC, the start that refused_data() expects. The
        // microseconds are split: 300,000 leaves the seconds alone and fills tv_usec.
        header.ts.tv_sec = 1'800'000'000 + s.microseconds / 1'000'000;
        header.ts.tv_usec = s.microseconds % 1'000'000;
        // Equal lengths say that the packet was captured whole.
        header.caplen = header.len = bpf_u_int32(bytes.size());
        // The dumper goes in as u_char* because pcap_dump() has the signature of a pcap_loop()
        // callback.
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header,
                  reinterpret_cast<const u_char*>(bytes.constData()));
    }
    // Flushes and closes the file, so the caller can open it as soon as this returns.
    pcap_dump_close(dumper);
    pcap_close(dead);
    return true;
}

// pcapng, block by block: a block is its type, its length, its body padded to 4 bytes and its
// length again.
QByteArray pcapngBlock(quint32 type, const QByteArray& body)
{
    QByteArray padded = body;
    // Rounds up to a multiple of 4: a 99-byte body, an enhanced packet with a 25-byte record,
    // becomes 100 bytes. A body that already fits is left as it is.
    padded.resize((body.size() + 3) / 4 * 4, '\0');
    QByteArray b(8, '\0');
    // The 12 are the type and the two lengths, 4 bytes apiece, so the 100-byte body gives a block
    // of 112.
    const quint32 length = quint32(12 + padded.size());
    qToLittleEndian<quint32>(type, b.data());
    qToLittleEndian<quint32>(length, b.data() + 4);
    QByteArray tail(4, '\0');
    qToLittleEndian<quint32>(length, tail.data());
    return b + padded + tail;
}

QByteArray sectionHeader(quint16 major = 1)
{
    QByteArray section(16, '\0');
    // The byte-order magic: read back as this value, it tells the reader that the section is
    // little-endian.
    qToLittleEndian<quint32>(0x1A2B3C4D, section.data());
    qToLittleEndian<quint16>(major, section.data() + 4);
    // A section length of -1 means that the length is not given, so blocks can be appended without
    // coming back to this one.
    qToLittleEndian<qint64>(-1, section.data() + 8);
    return pcapngBlock(0x0A0D0D0A, section);
}

// An Ethernet interface.
QByteArray interfaceBlock(const QByteArray& options = {})
{
    QByteArray body(8, '\0');
    // Link type 1 is Ethernet. Without a resolution option the interface counts time in
    // microseconds, which is what packetBlock() writes.
    qToLittleEndian<quint16>(1, body.data());
    qToLittleEndian<quint32>(262144, body.data() + 4);
    return pcapngBlock(1, body + options);
}

// An enhanced packet block of the segment's frame.
QByteArray packetBlock(const Segment& s, quint32 interfaceId = 0)
{
    const QByteArray bytes = frame(s);
    QByteArray packet(20, '\0');
    const quint64 time = quint64(1'800'000'000'000'000 + s.microseconds);
    // The interface's place in the section, counting from 0. A file from pcapng() has one
    // interface, so 0 is the valid number there.
    qToLittleEndian<quint32>(interfaceId, packet.data());
    // The time has 64 bits and is stored as two halves, the upper one first, though each half is
    // little-endian.
    qToLittleEndian<quint32>(quint32(time >> 32), packet.data() + 4);
    qToLittleEndian<quint32>(quint32(time), packet.data() + 8);
    // The captured length, then the length on the wire. Both leave out the padding that
    // pcapngBlock() adds, so a reader can tell the padding from the payload. Counted from the
    // start of the block the first is at offset 20, where damagedPcapng_data() overwrites it.
    qToLittleEndian<quint32>(quint32(bytes.size()), packet.data() + 12);
    qToLittleEndian<quint32>(quint32(bytes.size()), packet.data() + 16);
    return pcapngBlock(6, packet + bytes);
}

// A section header, one Ethernet interface, an enhanced packet block per segment.
QByteArray pcapng(const Segments& segments)
{
    QByteArray file = sectionHeader() + interfaceBlock();
    for (const Segment& s : segments)
        file += packetBlock(s);
    return file;
}

// The bytes with a little-endian 32-bit value put at `at`.
QByteArray with32(QByteArray bytes, qsizetype at, quint32 value)
{
    qToLittleEndian<quint32>(value, bytes.data() + at);
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
}

bool writePcapng(const QString& path, const Segments& segments)
{
    return writeFile(path, pcapng(segments));
}

// A session from its handshake: the client's login, then the reader's bytes in these pieces.
Segments session(const QList<QByteArray>& pieces, quint16 clientPort = 40000, qint64 from = 0)
{
    // These three segments come first, so the pieces begin at index 3, which rows that move
    // segments rely on. The login is 3 bytes because the length takes in the zero after "pw". No
    // FIN is added; a test that wants one appends it.
    Segments s{{from, false, 0, syn, {}, clientPort},
               {from + 10, true, 0, syn | ack, {}, clientPort},
               {from + 20, false, 1, ack, QByteArray("pw", 3), clientPort}};
    // The SYN used up number 0. Pieces of 30 and 70 bytes get the numbers 1 and 31.
    quint32 seq = 1;
    qint64 time = from + 30;
    for (const QByteArray& piece : pieces) {
        s.append({time, true, seq, ack, piece, clientPort});
        seq += quint32(piece.size());
        time += 10;
    }
    return s;
}

// The time runs from just before the client connects until the end of the replay is noticed, so it
// can be longer than the replay itself but not shorter.
struct Played
{
    QByteArray bytes;
    qint64 ms = 0;
};

// Plays the capture to one client and returns what it got before the marker.
std::optional<Played> play(const QString& path, ReplayChoice choice, double speed = 0)
{
    Options options;
    options.replayFile = path;
    options.replayChoice = choice;
    options.replaySpeed = speed;
    const auto listening = dravion::support::listeningReader(options);
    // No value stands for a failure at any step: no listening reader, no end of the replay within
    // a minute, or no marker. The tests check for it before they look at the bytes.
    if (!listening)
        return std::nullopt;
    Simulator& simulator = *listening;
    QStringList notes;
    QObject::connect(&simulator, &Simulator::note, &simulator,
                     [&notes](const QString& line) { notes.append(line); });
    QTcpSocket client;
    QByteArray received;
    QObject::connect(&client, &QTcpSocket::readyRead, &client,
                     [&] { received += client.readAll(); });
    QElapsedTimer clock;
    clock.start();
    client.connectToHost(QHostAddress::LocalHost, simulator.serverPort());
    // Waits for the reader's own word that it is done, not for a number of bytes, so surplus or
    // missing bytes are left for the caller's comparison to find.
    const auto ended = [&] {
        for (const QString& line : std::as_const(notes))
            if (line.startsWith(QStringLiteral("client 0: capture played to its end")))
                return true;
        return false;
    };
    if (!QTest::qWaitFor(ended, 60'000)) {
        qWarning() << "not played to its end:" << notes;
        return std::nullopt;
    }
    Played played;
    played.ms = clock.elapsed();
    // TCP delivers this after everything the replay sent, so once it is in, nothing of the replay
    // is still on its way.
    simulator.sendRaw(marker);
    if (!QTest::qWaitFor([&] { return received.endsWith(marker); }, 60'000))
        return std::nullopt;
    played.bytes = received.chopped(marker.size());
    return played;
}

// tcpdump capturing loopback traffic of one port.
struct Tcpdump
{
    QProcess process;
    QByteArray err;

    // Empty when it captures; else why not.
    QString start(const QString& file, quint16 port)
    {
        // Looks through PATH first, then in the two system folders, which an ordinary user's PATH
        // may leave out.
        const QString program = QStandardPaths::findExecutable(QStringLiteral("tcpdump"));
        const QString found = program.isEmpty()
                                  ? QStandardPaths::findExecutable(
                                        QStringLiteral("tcpdump"),
                                        {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                                  : program;
        if (found.isEmpty())
            return QStringLiteral("tcpdump is not installed (scripts/install-deps installs it)");
        // -s 0 keeps packets whole, -n looks up no names, and -U writes packets out as they come,
        // so the file's growth can be watched while tcpdump runs.
        process.start(found, {QStringLiteral("-i"), QStringLiteral("lo"), QStringLiteral("-n"),
                              QStringLiteral("-U"), QStringLiteral("-s"), QStringLiteral("0"),
                              QStringLiteral("-w"), file, QStringLiteral("tcp port %1").arg(port)});
        if (!process.waitForStarted(30'000))
            return QStringLiteral("tcpdump does not start: ") + process.errorString();
        process.setReadChannel(QProcess::StandardError);
        // Traffic sent before this message could be missed. The text is collected in err because
        // it may arrive in pieces. When tcpdump gives up, for want of rights say, the wait fails
        // and the loop ends.
        while (!err.contains("listening on")) {
            if (!process.waitForReadyRead(30'000))
                break;
            err += process.readAllStandardError();
        }
        // Gathers the rest of what tcpdump said, so that the reason for skipping the test is
        // complete.
        if (!err.contains("listening on")) {
            process.waitForFinished(10'000);
            err += process.readAllStandardError();
            return QStringLiteral("tcpdump cannot capture on lo here: ") +
                   QString::fromLocal8Bit(err).trimmed();
        }
        return {};
    }
    void stop()
    {
        // A polite request first, so that tcpdump can finish its file; it is killed when it has
        // not ended after 10 seconds.
        process.terminate();
        if (!process.waitForFinished(10'000)) {
            process.kill();
            process.waitForFinished();
        }
    }
    // A failed QVERIFY leaves the test function early, so tcpdump may still be running when this
    // object goes.
    ~Tcpdump()
    {
        if (process.state() != QProcess::NotRunning)
            stop();
    }
};

} // namespace

// Lets the types travel through QVariant into test columns. The macro specialises a template of
// the global namespace and so has to stand outside the unnamed one.
Q_DECLARE_METATYPE(Segments)
Q_DECLARE_METATYPE(ReplayChoice)

class tst_ReplayPcap : public QObject
{
    Q_OBJECT

private slots:
    void segments_data();
    void segments();
    void recordedPace();
    void refused_data();
    void refused();
    void damagedPcapng_data();
    void damagedPcapng();
    void convertedSessionGoesWithTheReader();
    void fromPipe();
    void capturedByTheClientsWriter();
    void capturedByTcpdump();

private:
    // Shared by the tests, which use different file names in it. Rows of a test that has one fixed
    // name overwrite the file of the row before.
    QTemporaryDir dir_;
};

void tst_ReplayPcap::segments_data()
{
    QTest::addColumn<Segments>("segments");
    QTest::addColumn<int>("stream"); // --replay-stream; 0: not given
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("pcapng");

    const QByteArray events =
        tagEvent(1, 1) + tagEvent(1, 2) + tagEvent(0, 1) + tagEvent(0, 2); // 100 bytes
    const QByteArray refusal = passwordRefusal().bytes();
    const QByteArray readerError = QByteArray::fromHex("0100000000030800");

    // The cut after 30 bytes is inside the second record, so the stream has to be joined across
    // segments.
    QTest::newRow("in order") << session({events.first(30), events.sliced(30)}) << 0 << events
                              << false;
    QTest::newRow("in order, pcapng")
        << session({events.first(30), events.sliced(30)}) << 0 << events << true;
    QTest::newRow("a refusal and a reader error")
        << session({refusal, readerError + events.first(25)}) << 0
        << refusal + readerError + events.first(25) << false;
    {
        Segments s = session({events.first(40), events.sliced(40)});
        s.insert(4, s[3]); // the first piece again
        s.append(s[4]);    // and the second, after the end
        QTest::newRow("retransmitted") << s << 0 << events << false;
    }
    {
        Segments s = session({events.first(40)});
        // A number of 1 + 20 places the payload at byte 20. The pieces cover 0 to 39, 20 to 69 and
        // 60 to 99, so 20 bytes and then 10 come twice and must be played once.
        s.append({100, true, 1 + 20, ack, events.sliced(20, 50)}); // bytes 20 to 69
        s.append({110, true, 1 + 60, ack, events.sliced(60)});     // 60 to the end
        QTest::newRow("overlapping") << s << 0 << events << false;
    }
    {
        Segments s = session({events.first(25), events.sliced(25, 25), events.sliced(50)});
        // Exchanges the first and the last piece. They take their times along, so the times in the
        // file fall from 50 to 30 while the sequence numbers are out of order.
        std::swap(s[3], s[5]);
        QTest::newRow("out of order") << s << 0 << events << false;
    }
    {
        // Begins inside the second record: the bytes before the third are not a record.
        Segments s{{0, true, 5000, ack, events.sliced(30, 40)},
                   {10, false, 7000, ack, BufferCommand::make(CMD_GET_BUFFER).bytes()},
                   {20, true, 5040, ack, events.sliced(70)}};
        // The capture starts at byte 30, with the last 20 bytes of the record that covers 25 to
        // 49. Without a handshake to show where the stream starts, those are dropped and play
        // begins at byte 50.
        QTest::newRow("begins mid-session") << s << 0 << events.sliced(50) << false;
    }
    {
        Segments s = session({events.first(60)}); // no FIN, the third record cut
        // 60 bytes are two records and 10 bytes of a third, and the 10 are not played.
        QTest::newRow("ends mid-session") << s << 0 << events.first(50) << false;
    }
    {
        Segments s = session({events.first(50)});
        s.append({60, true, 1 + 75, ack, events.sliced(75)}); // 50 to 74 never captured
        // The record after the gap is complete, yet it is not expected: play stops at the first
        // byte that is missing.
        QTest::newRow("a segment never captured") << s << 0 << events.first(50) << false;
    }
    {
        Segments other = session({QByteArray("HTTP/1.1 200 OK\r\n")});
        for (Segment& s : other)
            s.serverPort = 80;
        // The web sessions have the same addresses and client port as the reader's, so the server
        // port alone tells them apart.
        Segments s = other + session({events}) + other;
        QTest::newRow("other ports around it") << s << 0 << events << false;
    }
    {
        Segments s = session({events.first(50)}, 40000, 0) + session({events.sliced(50)}, 40001, 5);
        // Closes the first session, as 40000 is the default client port: 51 is 1 plus its 50
        // bytes. The second has no FIN, and choosing either one must work.
        s.append({200, true, 51, fin | ack, {}});
        QTest::newRow("the second of two sessions") << s << 2 << events.sliced(50) << false;
        QTest::newRow("the first of two sessions") << s << 1 << events.first(50) << false;
    }
}

void tst_ReplayPcap::segments()
{
    QFETCH(Segments, segments);
    QFETCH(int, stream);
    QFETCH(QByteArray, expected);
    QFETCH(bool, pcapng);

    // The name ends in .pcap for the pcapng row too, so the format has to be told from the
    // content.
    const QString path = dir_.filePath(QStringLiteral("%1.pcap").arg(QTest::currentDataTag()));
    QVERIFY(pcapng ? writePcapng(path, segments) : writePcap(path, segments));
    const std::optional<Played> played = play(path, {readerPort, stream});
    QVERIFY(played);
    QCOMPARE(played->bytes, expected);
}

// The records come as they came, counted from the session's first packet.
void tst_ReplayPcap::recordedPace()
{
    const QByteArray events = tagEvent(1, 1) + tagEvent(0, 1);
    Segments s = session({events.first(25)});
    // Byte 25 of the stream, hence number 26, sent 300 ms after the SYN. The first record was sent
    // at 30 us.
    s.append({300'000, true, 26, ack, events.sliced(25)});
    const QString path = dir_.filePath(QStringLiteral("paced.pcap"));
    QVERIFY(writePcap(path, s));
    // Speed 1 is the recorded pace; with the default of 0 the check of the time below would mean
    // nothing.
    const std::optional<Played> played = play(path, {readerPort, 0}, 1);
    QVERIFY(played);
    QCOMPARE(played->bytes, events);
    QVERIFY2(played->ms >= 300, qPrintable(QStringLiteral("played in %1 ms").arg(played->ms)));
}

void tst_ReplayPcap::refused_data()
{
    QTest::addColumn<Segments>("segments");
    QTest::addColumn<ReplayChoice>("choice");
    QTest::addColumn<QString>("error"); // after the path and ": "

    Segments web = session({QByteArray("HTTP/1.1 200 OK\r\n")});
    for (Segment& s : web)
        s.serverPort = 80;
    // The three handshake segments and one piece make the 4 packets in the message.
    QTest::newRow("no session with the port")
        << web << ReplayChoice{readerPort, 0}
        << QStringLiteral("no TCP session with port 2683 in it: 4 packets, 4 of them TCP (port "
                          "80); give the reader's port with --replay-port");
    const Segments two = session({tagEvent(1, 1)}, 40000) + session({tagEvent(1, 2)}, 40001, 5);
    // The second session starts 5 us after the first, which does not show in whole seconds, and
    // both last 30 us, shown as 0.0 s.
    const QString list = QStringLiteral(
        "\n  1  client 127.0.0.1:40000, reader 127.0.0.2:2683, from 2027-01-15 08:00:00 UTC for "
        "0.0 s, 25 bytes from the reader\n  2  client 127.0.0.1:40001, reader 127.0.0.2:2683, "
        "from 2027-01-15 08:00:00 UTC for 0.0 s, 25 bytes from the reader");
    QTest::newRow("several sessions, none chosen")
        << two << ReplayChoice{readerPort, 0}
        << QStringLiteral("2 sessions with port 2683 in it; pick one with --replay-stream N:") +
               list;
    // Two sessions are numbered 1 and 2, so 3 is the first number past the end.
    QTest::newRow("no such session")
        << two << ReplayChoice{readerPort, 3}
        << QStringLiteral("no session 3 with port 2683 in it; it holds 2:") + list;
}

// Refused before the reader listens, with what the capture holds.
void tst_ReplayPcap::refused()
{
    QFETCH(Segments, segments);
    QFETCH(ReplayChoice, choice);
    QFETCH(QString, error);

    const QString path = dir_.filePath(QStringLiteral("refused.pcap"));
    QVERIFY(writePcap(path, segments));
    Options options;
    options.port = 0;
    options.replayFile = path;
    options.replayChoice = choice;
    Simulator simulator(options);
    QVERIFY(!simulator.listen());
    // The whole text is compared, list of sessions included, so a change of wording in the
    // simulator has to be made in refused_data() too.
    QCOMPARE(simulator.errorString(), path + QStringLiteral(": ") + error);
}

void tst_ReplayPcap::damagedPcapng_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("refusal"); // after the path and ": "; empty: played up to the damage
    QTest::addColumn<QString>("reason");  // in libpcap's words, within the refusal

    const QByteArray events = tagEvent(1, 1) + tagEvent(1, 2) + tagEvent(0, 1); // 75 bytes
    // Four packets, the last one the reader's first two records.
    const QByteArray good = pcapng(session({events.first(50)}));
    // The fifth packet, continuing the stream at number 51. The rows spoil this block, which is
    // why the refusal speaks of 4 packets before it. It is 112 bytes long.
    const QByteArray next = packetBlock({60, true, 51, ack, events.sliced(50)});
    const qsizetype nextLength = next.size();
    const QString damaged = QStringLiteral("damaged packet capture after 4 packets");
    // For damage in the section header or the interface description, which libpcap meets while
    // opening the file, before it has handed out a packet.
    const QString unreadable = QStringLiteral("not a packet capture libpcap can read");

    QTest::newRow("a block shorter than its head")
        << good + with32(next, 4, 8) << damaged << QStringLiteral("a length of 8 < 12");
    // 114 goes into both the head and the trailer, so the two agree and the multiple of 4 is the
    // fault that gets reported.
    QTest::newRow("a length not a multiple of 4")
        << good + with32(with32(next, 4, quint32(nextLength + 2)), nextLength - 4,
                         quint32(nextLength + 2))
        << damaged << QStringLiteral("not a multiple of 4");
    QTest::newRow("a length past any packet's")
        << good + with32(next, 4, 0x40000000) << damaged
        << QStringLiteral("pcapng block size 1073741824 > maximum");
    // The head keeps 112 while the trailer says 116.
    QTest::newRow("a trailer that differs from its head")
        << good + with32(next, nextLength - 4, quint32(nextLength + 4)) << damaged
        << QStringLiteral("header and trailer don't match");
    // Offset 20 is the captured length: 5000 is within the interface's 262,144 but far more than
    // the block holds. The next row's 300,000 goes over the interface's limit.
    QTest::newRow("a packet longer than its block")
        << good + with32(next, 20, 5000) << damaged << QStringLiteral("is too short");
    QTest::newRow("a packet longer than its interface takes")
        << good + with32(next, 20, 300000) << damaged
        << QStringLiteral("invalid packet capture length 300000, bigger than snaplen of 262144");
    // Offset 8 is the interface number, and the file describes just number 0.
    QTest::newRow("a packet on an interface never described")
        << good + with32(next, 8, 3) << damaged
        << QStringLiteral("no Interface Description Block for that interface");
    {
        // if_tsresol, said to be 200 bytes long.
        QByteArray option(4, '\0');
        // Code and length with no value after them: the block ends right where the promised 200
        // bytes would begin.
        qToLittleEndian<quint16>(9, option.data());
        qToLittleEndian<quint16>(200, option.data() + 2);
        QTest::newRow("an option past its block") << sectionHeader() + interfaceBlock(option) + next
                                                  << unreadable << QStringLiteral("is too short");
    }
    QTest::newRow("a packet before any interface")
        << sectionHeader() + next << unreadable
        << QStringLiteral("packet block before any Interface Description Blocks");
    QTest::newRow("a version to come") << sectionHeader(2) + interfaceBlock() + next << unreadable
                                       << QStringLiteral("unsupported pcapng savefile version 2.0");
    QTest::newRow("a section header past any section's")
        << with32(sectionHeader(), 4, 0x7FFFFFF0) + interfaceBlock() << unreadable
        << QStringLiteral("Section Header Block in pcapng dump file has invalid length");
    // The whole block is 28 bytes: 12 of framing and a body of 16.
    QTest::newRow("cut short in its section header")
        << sectionHeader().first(20) << unreadable << QStringLiteral("truncated");
    // As tcpdump leaves a capture it is stopped in: what came before is played.
    QTest::newRow("cut short in a block") << good + next.first(30) << QString() << QString();
}

// A damaged pcapng file is refused, before the reader listens, saying where and what in
// libpcap's words; one cut short in its last block is played up to there.
void tst_ReplayPcap::damagedPcapng()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, refusal);
    QFETCH(QString, reason);

    const QString path = dir_.filePath(QStringLiteral("damaged.pcapng"));
    QVERIFY(writeFile(path, file));
    // An empty refusal marks the row that is played: the 50 bytes from before the cut must arrive
    // and the broken block adds nothing.
    if (refusal.isEmpty()) {
        const std::optional<Played> played = play(path, {readerPort, 0});
        QVERIFY(played);
        QCOMPARE(played->bytes, tagEvent(1, 1) + tagEvent(1, 2));
        return;
    }
    Options options;
    options.port = 0;
    options.replayFile = path;
    Simulator simulator(options);
    QVERIFY(!simulator.listen());
    const QString error = simulator.errorString();
    QVERIFY2(error.startsWith(path + QStringLiteral(": ") + refusal) && error.contains(reason),
             qPrintable(error));
}

// The session put together from a packet capture is a temporary file that goes with the reader
// that plays it.
void tst_ReplayPcap::convertedSessionGoesWithTheReader()
{
    // Created before the variable is changed, so it lies in the usual temporary folder and starts
    // out empty.
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
#ifdef Q_OS_WIN
    const char* const variable = "TMP";
#else
    const char* const variable = "TMPDIR";
#endif
    const QByteArray saved = qgetenv(variable);
    qputenv(variable, QFile::encodeName(QDir::toNativeSeparators(temporary.path())));
    // Puts the variable back on an early return from a failed check too. A null value means that
    // it was not set, and then it is removed instead of being set to an empty string. Declared
    // after the folder, it runs before the folder is deleted.
    const auto restore = qScopeGuard([&] {
        if (saved.isNull())
            qunsetenv(variable);
        else
            qputenv(variable, saved);
    });
    // Makes sure that Qt has taken up the new folder; otherwise an empty listing below would prove
    // nothing. Canonical paths, because the folder may be reached through a link.
    QCOMPARE(QDir(QDir::tempPath()).canonicalPath(), QDir(temporary.path()).canonicalPath());
    const QString path = dir_.filePath(QStringLiteral("converted.pcap"));
    QVERIFY(writePcap(path, session({tagEvent(1, 1)})));
    const QDir folder(temporary.path());
    {
        // The block ends the simulator's life before the last check, which needs it gone.
        Options options;
        options.port = 0;
        options.replayFile = path;
        Simulator simulator(options);
        QVERIFY2(simulator.listen(), qPrintable(simulator.errorString()));
#ifdef Q_OS_WIN
        // Windows deletes no file a mapping holds: it goes when the mapping does.
        QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden).size(), 1);
#else
        // Mapped, it goes at once.
        QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden), QStringList());
#endif
    }
    QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden), QStringList());
}

// A packet capture in a pipe is played as it is written.
void tst_ReplayPcap::fromPipe()
{
#ifdef Q_OS_WIN
    QSKIP("on Windows a capture is replayed from a file, not a pipe");
#else
    const QByteArray events = tagEvent(1, 1) + tagEvent(1, 2) + tagEvent(0, 1);
    Segments segments = session({events.first(30), events.sliced(30)});
    // Number 76 follows the 75 bytes of payload and ends the reader's side of the stream.
    segments.append({100, true, 1 + 75, fin | ack, {}});
    const QString written = dir_.filePath(QStringLiteral("piped.pcap"));
    QVERIFY(writePcap(written, segments));
    QFile file(written);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // libpcap writes the capture to an ordinary file first, so that its bytes can be fed to the
    // pipe in two parts.
    const QByteArray bytes = file.readAll();

    const QString path = dir_.filePath(QStringLiteral("pipe"));
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    Options options;
    options.replayFile = path;
    options.replaySpeed = 0;
    const auto listening = dravion::support::listeningReader(options);
    QVERIFY(listening);
    Simulator& simulator = *listening;
    QStringList notes;
    connect(&simulator, &Simulator::note, this,
            [&notes](const QString& line) { notes.append(line); });
    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, this, [&] { received += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, simulator.serverPort());
    QTRY_COMPARE(simulator.loggedInCount(), 1);
    QFile pipe(path);
    // Opened after the login, because opening a pipe for writing waits until the other end is open
    // for reading. Unbuffered, so that the first part is not held back in QFile.
    QVERIFY(pipe.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    // Up to the middle of the reader's second segment: the first record is there, the second
    // waits for the rest of its segment.
    const qsizetype half = bytes.size() - 54 - 45 - 54;
    // The file is 522 bytes: a 24-byte head, then 16 + 54 bytes and the payload for each packet.
    // The cut is at 369, 32 bytes into the packet that starts at 337, so none of the second
    // segment's payload is in the pipe yet.
    pipe.write(bytes.first(half));
    // The first segment brought 30 bytes. Its last 5 begin the second record and are held back
    // until that record is complete.
    QTRY_COMPARE(received, events.first(25));
    pipe.write(bytes.sliced(half));
    pipe.close();
    QTRY_VERIFY(notes.contains(QStringLiteral("client 0: capture played to its end (75 bytes)")));
    QCOMPARE(received, events);
#endif
}

// A capture the command-line client writes (protocol/pcapwriter.h), cut off mid-session.
void tst_ReplayPcap::capturedByTheClientsWriter()
{
    QByteArray events;
    // 75,000 bytes, more than one IPv4 packet can carry.
    for (int i = 0; i < 3000; ++i)
        events += tagEvent(quint8(i % 2), quint64(i));
    const QString path = dir_.filePath(QStringLiteral("client.pcap"));
    // Both ends have the same address here, unlike in frame(), so the ports alone show who sent a
    // packet.
    PcapWriter writer({0x7F000001, 40000}, {0x7F000001, readerPort});
    QVERIFY(writer.open(path));
    QVERIFY(writer.connect(1'000));
    QVERIFY(writer.send(PcapWriter::Side::Client, 2'000, QByteArray("pw", 3)));
    // 70,001 bytes in one call do not fit a single packet and end one byte into a record, so the
    // session must be joined correctly across both packets and calls.
    QVERIFY(writer.send(PcapWriter::Side::Reader, 3'000, QByteArrayView(events).first(70'001)));
    QVERIFY(writer.send(PcapWriter::Side::Reader, 4'000, QByteArrayView(events).sliced(70'001)));
    QVERIFY(writer.closeFile());
    const std::optional<Played> played = play(path, {readerPort, 0});
    QVERIFY(played);
    QCOMPARE(played->bytes, events);
}

// A session between a client and the reader as tcpdump captures it on the loopback device,
// played back: the client gets what the reader sent.
void tst_ReplayPcap::capturedByTcpdump()
{
    Options options;
    // The client's one command is answered with these 20,000 records, 500,000 bytes at 25 apiece.
    options.prefillBuffer = 20'000;
    options.bufferLimit = 20'000;
    const auto listening = dravion::support::listeningReader(options);
    QVERIFY(listening);
    Simulator& reader = *listening;
    const QString path = dir_.filePath(QStringLiteral("tcpdump.pcap"));
    Tcpdump tcpdump;
    // Started before the client connects, so that the handshake is captured. Where tcpdump is
    // absent or may not capture, the test is skipped, not failed.
    if (const QString why = tcpdump.start(path, reader.serverPort()); !why.isEmpty())
        QSKIP(qPrintable(why));

    QByteArray received;
    {
        QTcpSocket client;
        QObject::connect(&client, &QTcpSocket::readyRead, &client,
                         [&] { received += client.readAll(); });
        client.connectToHost(QHostAddress::LocalHost, reader.serverPort());
        QVERIFY(client.waitForConnected());
        client.write(BufferCommand::make(CMD_GET_BUFFER).bytes());
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 20'000 * TagEventRecord::size, 30'000);
        client.disconnectFromHost();
    }
    // The event loop does not run between disconnectFromHost() and this line, so a disconnection
    // that it reports is still to come.
    QSignalSpy gone(&reader, &Simulator::clientDisconnected);
    QVERIFY(gone.size() > 0 || gone.wait());
    // Every byte and both FINs are in the file before tcpdump stops.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > received.size(), 30'000);
    tcpdump.stop();

    // The reader listened on a port of its own, so that port is passed in place of the usual one.
    // Stream 0 chooses none, which will do for a capture of one session.
    const std::optional<Played> played = play(path, {reader.serverPort(), 0});
    QVERIFY(played);
    // Sizes first: a failure here prints two numbers, and the comparison of the content below does
    // not print the bytes.
    QCOMPARE(played->bytes.size(), received.size());
    QVERIFY(played->bytes == received);
}

QTEST_GUILESS_MAIN(tst_ReplayPcap)
#include "tst_replay_pcap.moc"
