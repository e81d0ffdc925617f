// Sessions between the command-line client and the simulated reader, both the built programs,
// captured by Debian's tcpdump on the loopback device and by `dravion capture` itself: tshark
// with the dissector reads both captures, and the records it names are those `dravion buffer get
// --format csv` printed, whether the reader sent them whole, a byte at a time or merged; a
// refused password and a reader error are named as such; capinfos reads the client's file, and
// both files replayed by `dravion-sim --replay` give a client the bytes the reader sent.

#include "pcapfile.h"
#include "tsharktools.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace dravion::test;

namespace {

struct Simulator
{
    QProcess process;
    quint16 port = 0;

    bool start(const QStringList& options)
    {
        process.start(
            QStringLiteral(DRAVION_SIM),
            QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--script")} +
                options);
        if (!process.waitForStarted(30000))
            return false;
        static const QRegularExpression listening(QStringLiteral("listening on [0-9.]+:([0-9]+)"));
        QByteArray out;
        while (port == 0 && process.waitForReadyRead(30000)) {
            out += process.readAllStandardOutput();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(out));
            if (match.hasMatch())
                port = quint16(match.captured(1).toUInt());
        }
        return port != 0;
    }
    ~Simulator()
    {
        if (process.state() != QProcess::NotRunning) {
            process.write("quit\n");
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished();
            }
        }
    }
};

struct Tcpdump
{
    QProcess process;
    QByteArray err;

    // Empty when it captures; else why not.
    QString start(const QString& file, quint16 port)
    {
        if (QStringLiteral(DRAVION_TCPDUMP).isEmpty())
            return QStringLiteral("tcpdump is not installed (scripts/install-deps installs it)");
        process.start(QStringLiteral(DRAVION_TCPDUMP),
                      {QStringLiteral("-i"), QStringLiteral("lo"), QStringLiteral("-n"),
                       QStringLiteral("-U"), QStringLiteral("-B"), QStringLiteral("32768"),
                       QStringLiteral("-w"), file, QStringLiteral("tcp port %1").arg(port)});
        if (!process.waitForStarted(30000))
            return QStringLiteral("tcpdump does not start: ") + process.errorString();
        process.setReadChannel(QProcess::StandardError);
        // It says so on standard error once it captures.
        while (!err.contains("listening on")) {
            if (!process.waitForReadyRead(30000))
                break;
            err += process.readAllStandardError();
        }
        if (!err.contains("listening on")) {
            process.waitForFinished(10000);
            err += process.readAllStandardError();
            return QStringLiteral("tcpdump cannot capture on lo here: ") +
                   QString::fromLocal8Bit(err).trimmed();
        }
        return {};
    }
    void stop()
    {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
        }
    }
    ~Tcpdump()
    {
        if (process.state() != QProcess::NotRunning)
            stop();
    }
};

} // namespace

class TestCaptureTools : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sessionOnTheWire_data();
    void sessionOnTheWire();

private:
    QTemporaryDir dir_;
};

void TestCaptureTools::initTestCase()
{
    if (tsharkProgram().isEmpty())
        QSKIP("tshark is not installed (scripts/install-deps installs it)");
    if (!dissectorLoad().unusable.isEmpty())
        QSKIP(qPrintable(dissectorLoad().unusable));
    QVERIFY(dir_.isValid());
}

void TestCaptureTools::sessionOnTheWire_data()
{
    QTest::addColumn<QStringList>("simulatorOptions");
    QTest::addColumn<QByteArray>("password"); // the client's; the simulator's is "secret"
    QTest::addColumn<int>("exitCode");
    // What the dissector names that is not a record from the reader: "direction kind", in order.
    QTest::addColumn<QStringList>("others");

    const QStringList prefilled{QStringLiteral("--prefill"), QStringLiteral("30")};
    const QStringList asked{QStringLiteral("0 1"), QStringLiteral("0 2")};
    QTest::newRow("records whole") << (prefilled + QStringList{QStringLiteral("--paced")})
                                   << QByteArray("secret") << 0 << asked;
    QTest::newRow("records split") << (prefilled + QStringList{QStringLiteral("--byte-at-a-time")})
                                   << QByteArray("secret") << 0 << asked;
    QTest::newRow("records merged") << (prefilled + QStringList{QStringLiteral("--merge")})
                                    << QByteArray("secret") << 0 << asked;
    QTest::newRow("password refused")
        << prefilled << QByteArray("wrong") << 1 << (asked + QStringList{QStringLiteral("1 3")});
    QTest::newRow("reader error") << (prefilled +
                                      QStringList{QStringLiteral("--init"), QStringLiteral("1")})
                                  << QByteArray("secret") << 1
                                  << (asked + QStringList{QStringLiteral("1 4")});
}

void TestCaptureTools::sessionOnTheWire()
{
    QFETCH(QStringList, simulatorOptions);
    QFETCH(QByteArray, password);
    QFETCH(int, exitCode);
    QFETCH(QStringList, others);

    const QString passwordFile = dir_.filePath(QStringLiteral("password"));
    {
        QFile file(passwordFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("secret\n");
    }
    Simulator simulator;
    QVERIFY(simulator.start(simulatorOptions +
                            QStringList{QStringLiteral("--password-file"), passwordFile}));

    const QString wire =
        dir_.filePath(QStringLiteral("%1-tcpdump.pcap").arg(QTest::currentDataTag()));
    Tcpdump tcpdump;
    const QString why = tcpdump.start(wire, simulator.port);
    if (!why.isEmpty())
        QSKIP(qPrintable(why));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DRAVION_PASSWORD"), QString::fromLatin1(password));
    const auto runClient = [&](const QStringList& arguments, QByteArray* out) {
        QProcess client;
        client.setProcessEnvironment(environment);
        client.start(QStringLiteral(DRAVION_PROGRAM),
                     arguments +
                         QStringList{QStringLiteral("--port"), QString::number(simulator.port)});
        if (!client.waitForFinished(60000))
            return -1;
        *out = client.readAllStandardOutput();
        return client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
    };

    // The client prints the buffer, then captures a session that fetches it again; tcpdump
    // sees both sessions.
    QByteArray csv;
    QCOMPARE(runClient({QStringLiteral("buffer"), QStringLiteral("get"), QStringLiteral("--format"),
                        QStringLiteral("csv")},
                       &csv),
             exitCode);
    QStringList printed = QString::fromLatin1(csv).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (!printed.isEmpty())
        printed.removeFirst(); // the csv's header
    const QString own =
        dir_.filePath(QStringLiteral("%1-client.pcap").arg(QTest::currentDataTag()));
    QByteArray nothing;
    QCOMPARE(runClient({QStringLiteral("capture"), own, QStringLiteral("--get-buffer"),
                        QStringLiteral("--count"), QStringLiteral("30")},
                       &nothing),
             exitCode);
    QCOMPARE(nothing, QByteArray());

    // Both ends of both sessions have closed once their four FINs are in the capture.
    QTRY_VERIFY_WITH_TIMEOUT(readPcap(wire, simulator.port).fins >= 4, 20000);
    tcpdump.stop();

    // A refused login captured nothing: the client leaves no file, tcpdump still saw it all.
    const bool refused = password != "secret";
    QCOMPARE(QFileInfo::exists(own), !refused);
    QList<std::pair<QString, int>> captures{{wire, 2}};
    if (!refused)
        captures.append({own, 1});
    if (!refused) {
        const ToolRun info = runTool(capinfosProgram(), {own});
        QVERIFY2(info.ok(), info.err.constData());
        const ToolRun flagged = tshark(
            own, simulator.port, {QStringLiteral("-Y"), QStringLiteral("tcp.analysis.flags")});
        QVERIFY2(flagged.ok() && flagged.out.isEmpty(), flagged.out.constData());
    }

    for (const auto& [file, sessions] : captures) {
        QString error;
        const QList<Message> messages = dissect(file, simulator.port, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QStringList records;
        QStringList rest;
        for (const Message& m : messages) {
            if (m.direction == 1 && m.kind == 2)
                records << m.csv();
            else
                rest << QStringLiteral("%1 %2").arg(m.direction).arg(m.kind);
            // The client's own capture holds the login, but not the password.
            if (m.kind == 1 && file == own)
                QCOMPARE(m.field(QStringLiteral("login.password")),
                         QString(password.size(), QLatin1Char('*')));
        }
        QStringList expectedRecords;
        QStringList expectedRest;
        for (int i = 0; i < sessions; ++i) {
            expectedRecords += printed;
            expectedRest += others;
        }
        QCOMPARE(records, expectedRecords);
        QCOMPARE(rest, expectedRest);
        if (exitCode == 0)
            QCOMPARE(records.size(), 30 * sessions);
    }

    if (refused)
        return;
    // Both captures replayed by the simulated reader give a client the bytes the reader sent in
    // the capture session: tcpdump's second session and the client's own file alike.
    const QByteArray sent = readPcap(own, simulator.port).fromReader;
    QVERIFY(!sent.isEmpty());
    for (const QStringList& replay :
         {QStringList{own},
          QStringList{wire, QStringLiteral("--replay-stream"), QStringLiteral("2")}}) {
        Simulator replayer;
        QVERIFY(replayer.start(
            QStringList{QStringLiteral("--replay"), replay.first(), QStringLiteral("--replay-port"),
                        QString::number(simulator.port), QStringLiteral("--replay-speed"),
                        QStringLiteral("max")} +
            replay.mid(1)));
        QTcpSocket client;
        QByteArray replayed;
        QObject::connect(&client, &QIODevice::readyRead, &client,
                         [&] { replayed += client.readAll(); });
        client.connectToHost(QHostAddress::LocalHost, replayer.port);
        QTRY_VERIFY_WITH_TIMEOUT(replayed.size() >= sent.size(), 20000);
        QCOMPARE(replayed, sent);
    }
}

QTEST_GUILESS_MAIN(TestCaptureTools)
#include "tst_capture_tools.moc"
