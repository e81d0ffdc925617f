// The simulator's standard streams: a log or an answer stream that nobody reads, or whose reader
// has gone, never stops the service of its clients; what could not be written is counted.
#include "protocol/records.h"
#include "simulator/output.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

using namespace dravion;
using namespace dravion::sim;

namespace {

// A named pipe that the test holds open for reading (so that the program's open does not wait),
// and can fill, read or close.
class Fifo
{
public:
    Fifo()
    {
        path = dir.filePath(QStringLiteral("fifo"));
        if (::mkfifo(path.toLocal8Bit().constData(), 0600) == 0)
            fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~Fifo() { closeReader(); }

    // Fills the pipe until it takes no more; returns the bytes written ('#' each).
    qsizetype fill()
    {
        const QByteArray padding(4096, '#');
        qsizetype filled = 0;
        for (qsizetype piece = padding.size(); piece > 0;) {
            const ssize_t n = ::write(fd, padding.constData(), std::size_t(piece));
            if (n > 0)
                filled += n;
            else
                piece /= 2;
        }
        return filled;
    }
    QByteArray readAvailable()
    {
        QByteArray bytes;
        char piece[65536];
        ssize_t n;
        while ((n = ::read(fd, piece, sizeof piece)) > 0)
            bytes.append(piece, n);
        return bytes;
    }
    // Once the program has the pipe open: nobody reads it any more.
    void closeReader()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    QTemporaryDir dir;
    QString path;
    int fd = -1;
};

quint16 portOf(const QByteArray& listening)
{
    const QByteArray line = listening.trimmed();
    return line.startsWith("listening on ") ? quint16(line.mid(line.lastIndexOf(':') + 1).toUInt())
                                            : 0;
}

} // namespace

class tst_SimulatorStreams : public QObject
{
    Q_OBJECT

private slots:
    void lineOutputDropsAndCounts();
    void fullLogServesClients();
    void unreadAnswersDroppedAndCounted();
    void goneReaderOfAnswers();
};

// In a pipe that is full, lines wait up to the queue's limit; the rest are dropped whole and
// counted, and the count comes once the queue has been written out.
void tst_SimulatorStreams::lineOutputDropsAndCounts()
{
    Fifo fifo;
    QVERIFY(fifo.fd >= 0);
    const int writer = ::open(fifo.path.toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC);
    QVERIFY(writer >= 0);
    const qsizetype filled = fifo.fill();
    QByteArray sent;
    {
        LineOutput output(writer, 100);
        QSignalSpy recovered(&output, &LineOutput::recovered);
        for (int i = 0; i < 10; ++i)
            output.write(QStringLiteral("line %1 of twenty").arg(i, 2)); // 17 bytes and a line feed
        QCOMPARE(output.queuedBytes(), 5 * 18);
        QCOMPARE(output.droppedLines(), 5);
        QCOMPARE(recovered.size(), 0);
        QCOMPARE(fifo.readAvailable().size(), filled);
        QVERIFY(recovered.wait());
        QCOMPARE(recovered.takeFirst().at(0).toLongLong(), 5);
        QCOMPARE(output.droppedLines(), 0);
        sent = fifo.readAvailable();
        // Writing works again: nothing more is dropped.
        output.write(QStringLiteral("after"));
        QCOMPARE(output.droppedLines(), 0);
    }
    sent += fifo.readAvailable();
    QCOMPARE(sent, QByteArray("line  0 of twenty\nline  1 of twenty\nline  2 of twenty\n"
                              "line  3 of twenty\nline  4 of twenty\nafter\n"));
    // The descriptor is blocking again, as it was.
    QCOMPARE(::fcntl(writer, F_GETFL) & O_NONBLOCK, 0);
    ::close(writer);
}

// A log that nobody reads (a full pipe) holds up no client; once it is read, the lines come.
void tst_SimulatorStreams::fullLogServesClients()
{
    Fifo log;
    QVERIFY(log.fd >= 0);
    QProcess program;
    program.setStandardErrorFile(log.path);
    program.start(QStringLiteral(DRAVION_SIM),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--script"),
                   QStringLiteral("--prefill"), QStringLiteral("3")});
    QVERIFY(program.waitForStarted());
    log.fill();
    QTRY_VERIFY(program.canReadLine());
    const quint16 port = portOf(program.readLine());
    QVERIFY(port != 0);

    for (int client = 0; client < 3; ++client) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket.waitForConnected());
        socket.write(BufferCommand::make(CMD_GET_BUFFER).bytes());
        QByteArray answer;
        while (answer.size() < 3 * TagEventRecord::size && socket.waitForReadyRead(30'000))
            answer += socket.readAll();
        QCOMPARE(answer.size(), 3 * TagEventRecord::size);
    }
    QByteArray lines;
    QTRY_VERIFY((lines += log.readAvailable()).contains("client 0: connected"));
    program.write("quit\n");
    QVERIFY(program.waitForFinished());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

// Script answers that nobody reads: the script goes on, and the answers that could not be
// written are counted on the log, as many as are missing.
void tst_SimulatorStreams::unreadAnswersDroppedAndCounted()
{
    Fifo answers;
    QVERIFY(answers.fd >= 0);
    QProcess program;
    program.setStandardOutputFile(answers.path);
    program.start(QStringLiteral(DRAVION_SIM),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--script")});
    QVERIFY(program.waitForStarted());
    QByteArray listening;
    QTRY_VERIFY((listening += answers.readAvailable()).endsWith('\n'));
    QVERIFY(portOf(listening) != 0);
    answers.fill();

    constexpr int commands = 100'000;
    QByteArray script;
    for (int i = 0; i < commands / 2; ++i)
        script += "enter 0000000000000001\nleave 0000000000000001\n";
    script += "quit\n";
    program.write(script);
    program.closeWriteChannel();
    QVERIFY(program.waitForFinished(60'000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);

    const QByteArray got = answers.readAvailable();
    const qsizetype answered = got.count("ok\n");
    QVERIFY2(answered < commands, qPrintable(QString::number(answered)));
    const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(errors.contains(QStringLiteral("standard output: dropped %1 lines that could not be "
                                            "written")
                                 .arg(QLocale(QLocale::English).toString(commands + 1 - answered))),
             qPrintable(errors));
}

// The reader of the answers has gone: no SIGPIPE, the script is carried out.
void tst_SimulatorStreams::goneReaderOfAnswers()
{
    Fifo answers;
    QVERIFY(answers.fd >= 0);
    QProcess program;
    program.setStandardOutputFile(answers.path);
    // As a shell starts it: this process ignores or blocks SIGPIPE, and a child would inherit that.
    program.setChildProcessModifier([] {
        std::signal(SIGPIPE, SIG_DFL);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    });
    program.start(QStringLiteral(DRAVION_SIM),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--script"),
                   QStringLiteral("--prefill"), QStringLiteral("2")});
    QVERIFY(program.waitForStarted());
    QByteArray listening;
    QTRY_VERIFY((listening += answers.readAvailable()).endsWith('\n'));
    const quint16 port = portOf(listening);
    QVERIFY(port != 0);
    answers.closeReader();

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected());
    program.write("enter 0000000000000001\nenter 0000000000000002\n");
    client.write(BufferCommand::make(CMD_GET_BUFFER).bytes());
    QByteArray events;
    while (events.size() < 2 * TagEventRecord::size && client.waitForReadyRead(30'000))
        events += client.readAll();
    QCOMPARE(events.size(), 2 * TagEventRecord::size);
    program.write("quit\n");
    QVERIFY(program.waitForFinished());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    const QByteArray errors = program.readAllStandardError();
    QVERIFY2(errors.contains("standard output: dropped 3 lines that could not be written"),
             errors.constData());
}

QTEST_GUILESS_MAIN(tst_SimulatorStreams)
#include "tst_simulator_streams.moc"
