// The simulator's standard streams: a log or an answer stream that nobody reads, or whose reader
// has gone, never stops the service of its clients; what could not be written is counted. And text
// outside ASCII on them, the simulator's and the client's.
#include "cli/output.h"
#include "protocol/records.h"
#include "simulator/output.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

using namespace dravion;
using namespace dravion::sim;

namespace {

#ifdef Q_OS_WIN
// A pipe that the test holds open for reading, and can fill, read or close.
class Fifo
{
public:
    Fifo()
    {
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (CreatePipe(&read_, &write_, &inherited, 4096))
            SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    }
    ~Fifo()
    {
        closeReader();
        if (write_)
            CloseHandle(write_);
    }

    // Fills the pipe until it takes no more; returns the bytes written ('#' each).
    qsizetype fill()
    {
        // The mode belongs to the pipe's end, which a program started with it shares: it is put
        // back as it was.
        DWORD mode = 0;
        GetNamedPipeHandleState(write_, &mode, nullptr, nullptr, nullptr, nullptr, 0);
        setWaiting(write_, false);
        const QByteArray padding(4096, '#');
        qsizetype filled = 0;
        for (DWORD piece = DWORD(padding.size()); piece > 0;) {
            DWORD n = 0;
            if (WriteFile(write_, padding.constData(), piece, &n, nullptr) && n > 0)
                filled += n;
            else
                piece /= 2;
        }
        setWaiting(write_, !(mode & PIPE_NOWAIT));
        return filled;
    }
    QByteArray readAvailable()
    {
        QByteArray bytes;
        char piece[65536];
        DWORD available = 0;
        DWORD n = 0;
        while (PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
               ReadFile(read_, piece, std::min<DWORD>(available, sizeof piece), &n, nullptr) &&
               n > 0)
            bytes.append(piece, qsizetype(n));
        return bytes;
    }
    // A descriptor of its writing end, for this process.
    int openWriter() const
    {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), write_, GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return -1;
        return _open_osfhandle(intptr_t(copy), _O_WRONLY);
    }
    static bool writerWaits(int writer)
    {
        DWORD mode = 0;
        return GetNamedPipeHandleState(HANDLE(_get_osfhandle(writer)), &mode, nullptr, nullptr,
                                       nullptr, nullptr, 0) &&
               !(mode & PIPE_NOWAIT);
    }
    // Makes the pipe the program's standard output or error.
    void attachTo(QProcess& program, QProcess::ProcessChannel channel) const
    {
        const HANDLE writeEnd = write_;
        program.setCreateProcessArgumentsModifier(
            [writeEnd, channel](QProcess::CreateProcessArguments* arguments) {
                if (channel == QProcess::StandardOutput)
                    arguments->startupInfo->hStdOutput = writeEnd;
                else
                    arguments->startupInfo->hStdError = writeEnd;
            });
    }
    bool valid() const { return read_ != nullptr; }
    // Once the program has the pipe: nobody reads it any more.
    void closeReader()
    {
        if (read_)
            CloseHandle(std::exchange(read_, nullptr));
    }

private:
    static void setWaiting(HANDLE pipe, bool wait)
    {
        DWORD mode = PIPE_READMODE_BYTE | (wait ? PIPE_WAIT : PIPE_NOWAIT);
        SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    }

    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};
#else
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
    // A descriptor of its writing end, for this process.
    int openWriter() const { return ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC); }
    static bool writerWaits(int writer) { return (::fcntl(writer, F_GETFL) & O_NONBLOCK) == 0; }
    // Makes the pipe the program's standard output or error.
    void attachTo(QProcess& program, QProcess::ProcessChannel channel) const
    {
        if (channel == QProcess::StandardOutput)
            program.setStandardOutputFile(path);
        else
            program.setStandardErrorFile(path);
    }
    bool valid() const { return fd >= 0; }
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

#endif

quint16 portOf(const QByteArray& listening)
{
    const QByteArray line = listening.trimmed();
    return line.startsWith("listening on ") ? quint16(line.mid(line.lastIndexOf(':') + 1).toUInt())
                                            : 0;
}

#ifndef Q_OS_WIN
// The program's SIGPIPE set as a shell leaves it, whatever this process's sockets made of its own:
// a child inherits an ignored signal.
void defaultSigpipe()
{
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
}
#endif

} // namespace

class tst_SimulatorStreams : public QObject
{
    Q_OBJECT

private slots:
    void lineOutputDropsAndCounts();
    void lineOutputTextOutsideAscii();
    void lineOutputTextOutsideAsciiOnAConsole();
    void fullLogServesClients();
    void unreadAnswersDroppedAndCounted();
    void goneReaderOfAnswers();
    void goneReaderOfTheLogBeforeAnySocket();
};

// In a pipe that is full, lines wait up to the queue's limit; the rest are dropped whole and
// counted, and the count comes once the queue has been written out.
void tst_SimulatorStreams::lineOutputDropsAndCounts()
{
    Fifo fifo;
    QVERIFY(fifo.valid());
    const int writer = fifo.openWriter();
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
    QVERIFY(Fifo::writerWaits(writer));
#ifdef Q_OS_WIN
    ::_close(writer);
#else
    ::close(writer);
#endif
}

// A log that nobody reads (a full pipe) holds up no client; once it is read, the lines come.
namespace {

// Text outside ASCII: a script's line echoed in its answer, a path, a system's message.
const QString notAscii = QStringLiteral("Pr\u00FCfung \u20AC \u2713 \u0416");

// The client's output of the line in two writes, the first ending inside the euro sign.
void writeClientOutputSplit(int fd)
{
    const QByteArray bytes = notAscii.toUtf8() + '\n';
    const qsizetype inside = bytes.indexOf("\xE2\x82\xAC") + 1;
    cli::Output output(fd);
    output.writeBytes(QByteArrayView(bytes).first(inside));
    QVERIFY(output.flush());
    output.writeBytes(QByteArrayView(bytes).sliced(inside));
    QVERIFY(output.flush());
}

} // namespace

// Into a pipe or a file as UTF-8, on every system (the lines and the program's last words).
void tst_SimulatorStreams::lineOutputTextOutsideAscii()
{
    Fifo fifo;
    QVERIFY(fifo.valid());
    const int writer = fifo.openWriter();
    QVERIFY(writer >= 0);
    {
        LineOutput output(writer);
        output.write(notAscii);
    }
    QCOMPARE(fifo.readAvailable(), notAscii.toUtf8() + '\n');
#ifdef Q_OS_WIN
    std::FILE* stream = _fdopen(writer, "w");
#else
    std::FILE* stream = ::fdopen(writer, "w");
#endif
    QVERIFY(stream);
    writeLine(stream, notAscii);
    QCOMPARE(fifo.readAvailable(), notAscii.toUtf8() + '\n');
    // The client's output, its bytes as they are.
    writeClientOutputSplit(writer);
    QCOMPARE(fifo.readAvailable(), notAscii.toUtf8() + '\n');
    std::fclose(stream);
}

// On a Windows console, as it is, whatever the console's code page; also the program's last words
// (writeLine) and the client's output.
void tst_SimulatorStreams::lineOutputTextOutsideAsciiOnAConsole()
{
#ifdef Q_OS_WIN
    // Wine gives a program without a terminal no console that shows anything (scripts/windows
    // runs this once more in a console with a terminal).
    const HANDLE screen =
        CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (screen == INVALID_HANDLE_VALUE)
        QSKIP(qPrintable(QStringLiteral("no console here takes a screen buffer (%1): Wine's "
                                        "without a terminal; scripts/windows runs this in one")
                             .arg(qt_error_string())));
    const int console = _open_osfhandle(intptr_t(screen), _O_WRONLY);
    QVERIFY(console >= 0);
    {
        LineOutput output(console);
        output.write(notAscii);
        QCOMPARE(output.queuedBytes(), 0);
    }
    // And a line of the program's last words, on the next line; and the client's output, whose
    // writes may end inside a character.
    std::FILE* stream = _fdopen(console, "w");
    QVERIFY(stream);
    writeLine(stream, notAscii);
    writeClientOutputSplit(console);
    for (const short row : {0, 1, 2}) {
        wchar_t shown[64] = {};
        DWORD count = 0;
        QVERIFY(ReadConsoleOutputCharacterW(screen, shown, DWORD(notAscii.size()), COORD{0, row},
                                            &count));
        QCOMPARE(QString::fromWCharArray(shown, int(count)), notAscii);
    }
    std::fclose(stream);
#else
    QSKIP("a console is Windows'; a terminal takes the UTF-8 as it is");
#endif
}

void tst_SimulatorStreams::fullLogServesClients()
{
    Fifo log;
    QVERIFY(log.valid());
    QProcess program;
    log.attachTo(program, QProcess::StandardError);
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
    QVERIFY(answers.valid());
    QProcess program;
    answers.attachTo(program, QProcess::StandardOutput);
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
    QVERIFY(answers.valid());
    QProcess program;
    answers.attachTo(program, QProcess::StandardOutput);
#ifndef Q_OS_WIN
    // As a shell starts it: this process ignores or blocks SIGPIPE, and a child would inherit that.
    program.setChildProcessModifier(defaultSigpipe);
#endif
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

// The reader of the log has gone before the program made its first socket (which would have it
// ignore SIGPIPE on its own): a usage error still ends with its exit code, not by SIGPIPE.
void tst_SimulatorStreams::goneReaderOfTheLogBeforeAnySocket()
{
#ifdef Q_OS_WIN
    QSKIP("a pipe whose reader is gone before the program starts needs POSIX pipes and SIGPIPE");
#else
    int fds[2];
    QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    const int writeEnd = fds[1];
    QProcess program;
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(QProcess::nullDevice());
    program.setChildProcessModifier([writeEnd] {
        defaultSigpipe();
        ::dup2(writeEnd, STDOUT_FILENO);
        ::dup2(writeEnd, STDERR_FILENO);
    });
    program.start(QStringLiteral(DRAVION_SIM), {QStringLiteral("stray")});
    ::close(writeEnd);
    QVERIFY(program.waitForFinished(60'000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);
#endif
}

QTEST_GUILESS_MAIN(tst_SimulatorStreams)
#include "tst_simulator_streams.moc"
