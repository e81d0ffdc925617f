// The simulator program's command line: a wrong option or a stray argument gets one line naming
// it and exit code 2; a port in use or a damaged capture one line saying so and exit code 1.
#include "protocol/capture.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the built program; `input` goes to its standard input, which is then closed.
Run runSimulator(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(QStringLiteral(DRAVION_SIM), arguments);
    Run run;
    if (!process.waitForStarted(30'000))
        return run;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30'000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

} // namespace

class tst_SimulatorOptions : public QObject
{
    Q_OBJECT

private slots:
    void wrongOptions_data();
    void wrongOptions();
    void version();
    void portInUse();
    void damagedCapture();
    void listeningLineThenQuit();
};

void tst_SimulatorOptions::wrongOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("line"); // the whole of standard error, less its line feed

    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")}
                                    << QStringLiteral("dravion-sim: Unknown option 'bogus'.");
    QTest::newRow("unknown short option")
        << QStringList{QStringLiteral("-x")} << QStringLiteral("dravion-sim: Unknown option 'x'.");
    QTest::newRow("stray argument")
        << QStringList{QStringLiteral("--script"), QStringLiteral("2683")}
        << QStringLiteral("dravion-sim: unexpected argument '2683' (every option starts with --)");
    QTest::newRow("value missing") << QStringList{QStringLiteral("--port")}
                                   << QStringLiteral("dravion-sim: Missing value after '--port'.");
    QTest::newRow("port not a number")
        << QStringList{QStringLiteral("--port"), QStringLiteral("80x")}
        << QStringLiteral("dravion-sim: --port: '80x' is not a number from 0 to 65535");
    QTest::newRow("address not an address")
        << QStringList{QStringLiteral("--address"), QStringLiteral("localhost")}
        << QStringLiteral("dravion-sim: --address: 'localhost' is not an IP address");
    QTest::newRow("deliveries together")
        << QStringList{QStringLiteral("--paced"), QStringLiteral("--merge")}
        << QStringLiteral("dravion-sim: --paced, --byte-at-a-time and --merge exclude each other");
    QTest::newRow("gap without pacing")
        << QStringList{QStringLiteral("--gap"), QStringLiteral("5")}
        << QStringLiteral("dravion-sim: --gap needs --paced or --byte-at-a-time");
    QTest::newRow("gap with merged writes")
        << QStringList{QStringLiteral("--merge"), QStringLiteral("--gap"), QStringLiteral("5")}
        << QStringLiteral("dravion-sim: --gap needs --paced or --byte-at-a-time");
    QTest::newRow("replay speed without a replay")
        << QStringList{QStringLiteral("--replay-speed"), QStringLiteral("2")}
        << QStringLiteral("dravion-sim: --replay-speed needs --replay");
    QTest::newRow("replay speed not a factor")
        << QStringList{QStringLiteral("--replay"), QStringLiteral("x.dravcap"),
                       QStringLiteral("--replay-speed"), QStringLiteral("fast")}
        << QStringLiteral("dravion-sim: --replay-speed: 'fast' is not a factor from 0 to 1000000 "
                          "(0 or max: as fast as the client takes it)");
}

void tst_SimulatorOptions::wrongOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, line);

    const Run run = runSimulator(arguments);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.err, line + u'\n');
    QCOMPARE(run.out, QString());
}

void tst_SimulatorOptions::version()
{
    const Run run = runSimulator({QStringLiteral("--version")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(QRegularExpression(QStringLiteral("^dravion-sim \\d+\\.\\d+\\.\\d+\\n$"))
                 .match(run.out)
                 .hasMatch(),
             qPrintable(run.out));
}

void tst_SimulatorOptions::portInUse()
{
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(taken.serverPort());
    const Run run = runSimulator({QStringLiteral("--port"), port});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QStringLiteral("dravion-sim: port %1 on 127.0.0.1 is already in use; pick "
                                     "another with --port (0 takes any free one)\n")
                          .arg(port));
}

void tst_SimulatorOptions::damagedCapture()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cut.dravcap"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(dravion::CAPTURE_MAGIC.toByteArray() + QByteArray(3, '\0'));
    file.close();
    const Run run = runSimulator(
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--replay"), path});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QStringLiteral("dravion-sim: %1: damaged capture at offset 11: the file "
                                     "ends inside its 16-byte header\n")
                          .arg(path));
    QCOMPARE(run.out, QString());
}

// The line that scripts/demo waits for before it opens the tools.
void tst_SimulatorOptions::listeningLineThenQuit()
{
    const Run run =
        runSimulator({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--script")},
                     "enter 0000000000000001\nquit\n");
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:\\d+\\nok\\nok\\n$"))
                 .match(run.out)
                 .hasMatch(),
             qPrintable(run.out));
}

QTEST_GUILESS_MAIN(tst_SimulatorOptions)
#include "tst_simulator_options.moc"
