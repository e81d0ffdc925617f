// The simulator program's command line: a wrong option or a stray argument gets one line naming
// it and exit code 2; a port in use or a damaged capture one line saying so and exit code 1. Its
// bash completion, run in bash, offers what the program takes.
#include "protocol/capture.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Starts the built simulator as a child process with chosen arguments and compares its exit code
// and both output streams with the expected text. Runs that end by themselves go through
// runSimulator; the late-client test drives its own QProcess, because it has to feed the script,
// read answers and hold a socket while the program runs. The completion tests go through complete,
// which sources the completion script in a fresh bash and calls its function with the word list
// set by hand. Processes, sockets and temporary directories are local to a test, so tests share no
// state.
struct Run
{
    // Stays -1 when the program did not start, ran out of time or crashed, so a comparison with 0,
    // 1 or 2 fails in those cases.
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
    // Ends the program's standard input once the queued bytes are written; a program that reads a
    // script would otherwise wait for more until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(30'000)) {
        // The killed process is waited for before the QProcess is destroyed. Whatever it had
        // printed is left out of the result.
        process.kill();
        process.waitForFinished();
        return run;
    }
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is turned into -1
    // here.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// What the simulator's bash completion offers for the words as bash splits them (--port=5 is
// "--port", "=", "5"), the last one being completed; run in `directory`.
[[maybe_unused]] QStringList complete(const QStringList& words, const QString& directory)
{
    // On Windows both callers skip before any call to this function is compiled, hence the
    // maybe_unused.
    QStringList quoted;
    // The quotes keep bash from expanding a word and keep an empty one as an array element. A word
    // must not contain a single quote itself, which would end the quoting.
    for (const QString& word : words)
        quoted << QLatin1Char('\'') + word + QLatin1Char('\'');
    // For dravion-sim, --port and an empty word this gives COMP_WORDS=('dravion-sim' '--port' '')
    // and COMP_CWORD=2, the index of the last word. Exit code 9 tells a completion script that
    // could not be sourced from other failures.
    const QString script =
        QStringLiteral("source '%1' || exit 9\nCOMP_WORDS=(%2)\nCOMP_CWORD=%3\n_dravion_sim\n"
                       "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
            .arg(QStringLiteral(DRAVION_SIM_COMPLETION), quoted.join(u' '))
            .arg(words.size() - 1);
    QProcess bash;
    bash.setWorkingDirectory(directory);
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), script});
    // A failure is returned as a single reply, so that a comparison with the expected list fails
    // and prints the reason.
    if (!bash.waitForFinished(30'000) || bash.exitStatus() != QProcess::NormalExit ||
        bash.exitCode() != 0)
        return {QStringLiteral("(bash failed: %1)").arg(bash.exitCode())};
    const QByteArray errors = bash.readAllStandardError();
    // Anything on standard error counts as a failure even with exit code 0, since a user would see
    // it in the middle of the prompt.
    if (!errors.isEmpty())
        return {QStringLiteral("(bash: %1)").arg(QString::fromLocal8Bit(errors))};
    // With an empty COMPREPLY printf still prints one line feed; skipping empty parts turns that
    // into an empty list.
    QStringList replies =
        QString::fromLocal8Bit(bash.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    // The order in COMPREPLY does not matter to the tests, so expected lists have to be written in
    // sorted order.
    replies.sort();
    return replies;
}

} // namespace

// Qt Test runs the private slots in the order declared; a slot ending in _data is not a test but
// fills the table for the slot of the same name, which then runs once per row.
class tst_SimulatorOptions : public QObject
{
    Q_OBJECT

private slots:
    void wrongOptions_data();
    void wrongOptions();
    void version();
    void portInUse();
    void damagedCapture();
    void packetCaptureWithoutTheSession();
    void listeningLineThenQuit();
    void scriptWaitsForALateClient();
    void completionInBash_data();
    void completionInBash();
    void completionKnowsEveryOption();
};

void tst_SimulatorOptions::wrongOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("line"); // the whole of standard error, less its line feed

    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")}
                                    << QStringLiteral("dravion-sim: Unknown option 'bogus'.");
    QTest::newRow("unknown short option")
        << QStringList{QStringLiteral("-x")} << QStringLiteral("dravion-sim: Unknown option 'x'.");
    // --script takes no value, so the number after it is left over as an argument of its own.
    QTest::newRow("stray argument")
        << QStringList{QStringLiteral("--script"), QStringLiteral("2683")}
        << QStringLiteral("dravion-sim: unexpected argument '2683' (every option starts with --)");
    QTest::newRow("value missing") << QStringList{QStringLiteral("--port")}
                                   << QStringLiteral("dravion-sim: Missing value after '--port'.");
    // The text begins with digits, but the whole of it has to be a number.
    QTest::newRow("port not a number")
        << QStringList{QStringLiteral("--port"), QStringLiteral("80x")}
        << QStringLiteral("dravion-sim: --port: '80x' is not a number from 0 to 65535");
    QTest::newRow("address not an address")
        << QStringList{QStringLiteral("--address"), QStringLiteral("localhost")}
        << QStringLiteral("dravion-sim: --address: 'localhost' is not an IP address");
    // The message names all three delivery options, whichever two were given.
    QTest::newRow("deliveries together")
        << QStringList{QStringLiteral("--paced"), QStringLiteral("--merge")}
        << QStringLiteral("dravion-sim: --paced, --byte-at-a-time and --merge exclude each other");
    QTest::newRow("gap without pacing")
        << QStringList{QStringLiteral("--gap"), QStringLiteral("5")}
        << QStringLiteral("dravion-sim: --gap needs --paced or --byte-at-a-time");
    // --merge also chooses a delivery, but not one that has gaps, so the answer is the same as
    // with no delivery option.
    QTest::newRow("gap with merged writes")
        << QStringList{QStringLiteral("--merge"), QStringLiteral("--gap"), QStringLiteral("5")}
        << QStringLiteral("dravion-sim: --gap needs --paced or --byte-at-a-time");
    QTest::newRow("replay port without a replay")
        << QStringList{QStringLiteral("--replay-port"), QStringLiteral("4000")}
        << QStringLiteral("dravion-sim: --replay-port needs --replay");
    QTest::newRow("replay stream without a replay")
        << QStringList{QStringLiteral("--replay-stream"), QStringLiteral("2")}
        << QStringLiteral("dravion-sim: --replay-stream needs --replay");
    QTest::newRow("replay speed without a replay")
        << QStringList{QStringLiteral("--replay-speed"), QStringLiteral("2")}
        << QStringLiteral("dravion-sim: --replay-speed needs --replay");
    // x.dravcap is never created: the speed has to be rejected before the capture is opened, or
    // the message would be about the file.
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
    // Compares the whole stream, so a usage text or a second line after the message fails the
    // test.
    QCOMPARE(run.err, line + u'\n');
    QCOMPARE(run.out, QString());
}

void tst_SimulatorOptions::version()
{
    const Run run = runSimulator({QStringLiteral("--version")});
    QCOMPARE(run.exitCode, 0);
    // Exactly three numbers and a line feed: 1.2.3 matches, 1.2.3-dev does not.
    QVERIFY2(QRegularExpression(QStringLiteral("^dravion-sim \\d+\\.\\d+\\.\\d+\\n$"))
                 .match(run.out)
                 .hasMatch(),
             qPrintable(run.out));
}

void tst_SimulatorOptions::portInUse()
{
    QTcpServer taken;
    // Port 0 lets the system pick a free port; the server keeps it until the function returns, and
    // so for the whole run of the program. The program gets no --address, so its default has to be
    // this same loopback address for the two to collide.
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
    // The expected offset 11 is the file's length: 8 bytes of magic and these 3, which is 5 short
    // of the 16-byte header.
    file.write(dravion::CAPTURE_MAGIC.toByteArray() + QByteArray(3, '\0'));
    // Closing writes out what QFile still buffers, before the other process reads the file.
    file.close();
    // With port 0 the exit code 1 cannot come from a port in use.
    const Run run = runSimulator(
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--replay"), path});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QStringLiteral("dravion-sim: %1: damaged capture at offset 11: the file "
                                     "ends inside its 16-byte header\n")
                          .arg(path));
    // No listening line either: the capture is rejected before the program announces a port.
    QCOMPARE(run.out, QString());
}

// One line saying what the capture holds, and exit code 1.
void tst_SimulatorOptions::packetCaptureWithoutTheSession()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("empty.pcap"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A pcap file's header (Ethernet, microseconds) and no packet.
    file.write(QByteArray::fromHex("d4c3b2a1020004000000000000000000ffff000001000000"));
    file.close();
    const Run run = runSimulator(
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--replay"), path});
    QCOMPARE(run.exitCode, 1);
    // No --replay-port is given, so 2683 in the message is the program's default.
    QCOMPARE(run.err, QStringLiteral("dravion-sim: %1: no TCP session with port 2683 in it: 0 "
                                     "packets, none of them TCP; give the reader's port with "
                                     "--replay-port\n")
                          .arg(path));
    QCOMPARE(run.out, QString());
}

// The line that scripts/demo waits for before it opens the tools.
void tst_SimulatorOptions::listeningLineThenQuit()
{
    // Two commands give two answers: quit is acknowledged too before the program ends. The port is
    // the system's choice, so the pattern takes any number.
    const Run run =
        runSimulator({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--script")},
                     "enter 0000000000000001\nquit\n");
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:\\d+\\nok\\nok\\n$"))
                 .match(run.out)
                 .hasMatch(),
             qPrintable(run.out));
}

// A script piped in whole before any client is there: what follows its wait-clients reaches the
// client that connects later.
void tst_SimulatorOptions::scriptWaitsForALateClient()
{
    QProcess simulator;
    simulator.start(QStringLiteral(DRAVION_SIM),
                    {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--script")});
    QVERIFY(simulator.waitForStarted(30'000));
    // A failed QVERIFY returns from the function at once; the guard then ends the program, which
    // would otherwise go on waiting for a client. After a normal end it has nothing left to do.
    const auto guard = qScopeGuard([&simulator] {
        simulator.kill();
        simulator.waitForFinished();
    });
    simulator.write("flash 0000000000000001 48\n"
                    "wait-clients 1\n"
                    "event 0300 01 71605F4E3D2C1B0A A1A2A3A4A5A6A7 02\n"
                    "enter 0000000000000001\n"
                    "close\n");
    // write() only queues the bytes; this loop pushes the whole script into the pipe before the
    // client connects.
    while (simulator.bytesToWrite() > 0)
        QVERIFY(simulator.waitForBytesWritten(30'000));
    // The line before the wait is answered: the script runs, and no client is there yet.
    QByteArray out;
    // Two line feeds are the listening line and the answer to flash. The anchored pattern below
    // would fail on a third line, which would mean that wait-clients had not waited.
    while (out.count('\n') < 2) {
        QVERIFY2(simulator.waitForReadyRead(30'000), out.constData());
        out += simulator.readAllStandardOutput();
    }
    const QRegularExpressionMatch listening =
        QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)\\nok\\n$"))
            .match(QString::fromLatin1(out));
    QVERIFY2(listening.hasMatch(), out.constData());

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listening.captured(1).toUShort());
    // The script's close ends the connection once everything has been sent.
    QVERIFY(client.waitForConnected(30'000));
    // The state is checked first because waitForDisconnected returns false on a socket that is
    // already unconnected. Bytes received before the close stay readable afterwards.
    while (client.state() != QAbstractSocket::UnconnectedState)
        QVERIFY(client.waitForDisconnected(30'000));
    const QByteArray received = client.readAll();
    // Two records of 25 bytes (4 + 2 + 2 + 1 + 8 + 7 + 1), one from event and one from enter;
    // flash, run before the client came, adds nothing.
    QCOMPARE(received.size(), 50);
    // The script writes multi-byte fields high byte first and the record carries them low byte
    // first: 0300 arrives as 00 03, and A1 to A7 as A7 to A1.
    QCOMPARE(received.first(25),
             QByteArray::fromHex("00000000 0003 1900 01 0A1B2C3D4E5F6071 A7A6A5A4A3A2A1 02"));
    // The live event of the tag that entered, with the simulator's own time.
    QCOMPARE(received.sliced(25, 17),
             QByteArray::fromHex("00000000 0003 1900 01 0100000000000000"));

    // Standard input has stayed open until now, so the program outlives the client's connection
    // and ends through quit.
    simulator.write("quit\n");
    simulator.closeWriteChannel();
    QVERIFY(simulator.waitForFinished(30'000));
    QCOMPARE(simulator.exitStatus(), QProcess::NormalExit);
    QCOMPARE(simulator.exitCode(), 0);
    out += simulator.readAllStandardOutput();
    // One answer for each of flash, wait-clients, event, enter, close and quit. The listening line
    // comes first, so every ok has a line feed before it.
    QCOMPARE(out.count("\nok"), 6);
}

void tst_SimulatorOptions::completionInBash_data()
{
    QTest::addColumn<QStringList>("words");   // after dravion-sim
    QTest::addColumn<QStringList>("replies"); // sorted

    // --replay is offered along with the longer names it begins. A new option starting with --re
    // has to be added here.
    QTest::newRow("options") << QStringList{"--re"}
                             << QStringList{"--replay", "--replay-port", "--replay-speed",
                                            "--replay-stream"};
    QTest::newRow("after an option and its value")
        << QStringList{"-p", "0", "--pa"} << QStringList{"--paced", "--password-file"};
    // Bash splits --port=0 at the equals sign, so the completion has to step over three words to
    // see that an option comes next.
    QTest::newRow("after --option=value")
        << QStringList{"--port", "=", "0", "--scr"} << QStringList{"--script"};
    QTest::newRow("after an option without a value")
        << QStringList{"--script", "--se"} << QStringList{"--seed"};
    QTest::newRow("a fixed value") << QStringList{"--replay-speed", ""} << QStringList{"max"};
    // The word being completed is the equals sign itself; the reply is the bare value, without the
    // sign.
    QTest::newRow("a fixed value after --option=")
        << QStringList{"--replay-speed", "="} << QStringList{"max"};
    QTest::newRow("a fixed value after --option=, begun")
        << QStringList{"--close-mid-record", "=", "h"} << QStringList{"half"};
    // An empty list also means that file names are not offered in place of a number.
    QTest::newRow("a number: nothing to offer") << QStringList{"--port", ""} << QStringList();
    QTest::newRow("a number after --option=: nothing to offer")
        << QStringList{"--interval", "="} << QStringList();
    QTest::newRow("a short option's value") << QStringList{"-a", ""} << QStringList();
    QTest::newRow("a file") << QStringList{"--replay", "s"} << QStringList{"session.dravcap"};
    QTest::newRow("a file after --option=")
        << QStringList{"--password-file", "="} << QStringList{"pw.txt", "session.dravcap"};
}

void tst_SimulatorOptions::completionInBash()
{
#ifdef Q_OS_WIN
    QSKIP("the bash completion is for the Linux programs; no bash runs the Windows ones");
#else
    QFETCH(QStringList, words);
    QFETCH(QStringList, replies);

    QTemporaryDir dir;
    // Only the names matter to the completion, so the files stay empty. They are alone in the
    // directory, which makes the file rows predictable.
    for (const char* name : {"session.dravcap", "pw.txt"}) {
        QFile file(dir.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // Bash puts the command's own name in the first word, so it goes in front of the row's words.
    QCOMPARE(complete(QStringList{QStringLiteral("dravion-sim")} + words, dir.path()), replies);
#endif
}

// The completion offers every long option --help lists, and nothing else; after an option that
// takes a value it offers no option, after one that takes none every option.
void tst_SimulatorOptions::completionKnowsEveryOption()
{
#ifdef Q_OS_WIN
    QSKIP("the bash completion is for the Linux programs; no bash runs the Windows ones");
#else
    const Run help = runSimulator({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    // Cuts off the usage text, so that only the option list is searched for names.
    const QString options = help.out.mid(help.out.indexOf(QStringLiteral("\nOptions:\n")));
    // "  -a, --address <address>  Address to listen on."
    const QRegularExpression line(QStringLiteral("^  ((?:-[-\\w?]+, )*-[-\\w?]+)( <[^>]+>)?  "),
                                  QRegularExpression::MultilineOption);
    QStringList longNames;
    QList<std::pair<QStringList, bool>> listed; // names, takes a value
    for (const QRegularExpressionMatch& match : line.globalMatch(options)) {
        const QStringList names = match.captured(1).split(QStringLiteral(", "));
        // For "  -a, --address <address>  Address to listen on." the names are -a and --address,
        // and the second group holds the value's placeholder. An option without a value leaves
        // that group uncaptured.
        listed.append({names, match.hasCaptured(2)});
        for (const QString& name : names)
            if (name.startsWith(u"--"))
                longNames << name;
    }
    // If the layout of the help changed and the pattern matched next to nothing, the loop below
    // would check next to nothing; this makes that a failure.
    QVERIFY2(listed.size() > 20, qPrintable(options));
    longNames.sort();

    // Nothing lies in this directory, so an option that takes a file has no names to offer.
    QTemporaryDir empty;
    // An empty word is completed to every long name; the short ones are not offered.
    QCOMPARE(complete({QStringLiteral("dravion-sim"), QString()}, empty.path()), longNames);
    for (const auto& [names, valued] : std::as_const(listed)) {
        // Short names are tried as well, so the completion has to know for -a, as for --address,
        // whether a value follows.
        for (const QString& name : names) {
            const QStringList offered =
                complete({QStringLiteral("dravion-sim"), name, QString()}, empty.path());
            // The list need not be empty, as an option may offer fixed values such as max;
            // --script is looked for as a sign that options were offered.
            if (valued)
                QVERIFY2(!offered.contains(QStringLiteral("--script")),
                         qPrintable(name + QStringLiteral(": ") + offered.join(u' ')));
            else
                QVERIFY2(offered == longNames,
                         qPrintable(name + QStringLiteral(": ") + offered.join(u' ')));
        }
    }
#endif
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_SimulatorOptions)
#include "tst_simulator_options.moc"
