// The command-line client, started as a process against the in-process simulated reader: what
// it prints in each format, its exit codes, answers behind live events, an output closed early,
// interrupts, and captures compared with what the reader sent.
#include "pcapfile.h"
#include "protocol/capture.h"
#include "protocol/eventline.h"
#include "protocol/records.h"
#include "tests/clifixture.h"
#include "tests/support/wine.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <functional>

using namespace dravion;
using namespace dravion::sim;

namespace {

// The eight bytes all differ, so a swapped or shifted byte shows in every comparison. On the wire
// the value is little-endian: the bytes 0A 1B 2C 3D 4E 5F 60 71 read back as 0x71605F4E3D2C1B0A.
// Several tests count up from it (tag + 1, tag + 2) to tell records apart.
constexpr quint64 tag = 0x71605F4E3D2C1B0A;
// The text form of `tag`, as the command line takes it. The two must change together, and so must
// the expected outputs below, which spell the same digits out.
const QString tagArg = QStringLiteral("71605F4E3D2C1B0A");
// A second tag, for the cases where an event of one tag must not be taken for an event or answer
// of the other.
constexpr quint64 otherTag = 0xE00401001A2B3C01;

// A full event record whose Struct_Cmd bytes are the hex `cmd` ("0003": 0x0300): TAG_ID bytes
// 0A 1B .. 71, timestamp bytes A1 .. A7, filterset 02.
QByteArray exampleRecord(const char* cmd)
{
    // fromHex() skips the blanks, so they can stand between the fields. The sizes add up to the
    // length the record itself states: 4 + 2 + 2 + 1 + 8 + 7 + 1 = 25 bytes, 0x19, written low
    // byte first as 1900.
    return QByteArray::fromHex(QByteArray("00000000") + cmd +
                               "1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02");
}

// Timestamps of the events the reader makes, one after the other.
std::function<quint64()> clockOf(QList<quint64> times)
{
    // The position is held through a shared pointer because std::function may copy the lambda:
    // every copy then goes on from the same place in the list instead of starting again at the
    // first time.
    auto next = std::make_shared<qsizetype>(0);
    // Past the end of the list value() gives 0, so a test that causes more events than it gave
    // times gets timestamp 0 and no failed index.
    return [times, next] { return times.value((*next)++, 0); };
}

// Stands for the columns a short record leaves blank in the line format. The 42 used below are
// four columns with two blanks before each: action 2 digits, tag 16, timestamp 14 and filterset 2,
// so 34 digits and 8 blanks.
QByteArray spaces(int count)
{
    return QByteArray(count, ' ');
}

// Counts line ends, not lines begun: text whose last line is still arriving counts one less. The
// tests that wait for a number of lines rely on this to act only on complete ones.
int lineCount(const QByteArray& text)
{
    return int(text.count('\n'));
}

// The state of the reader a test row asks for. optionsFor() turns it into simulator options,
// except for NoReader, which the test itself brings about by closing the reader once it has its
// port.
enum class Setup
{
    Plain,
    Password,    // the reader's password is "secret"
    ReaderError, // every record the reader builds has Struct_init 1
    WriteBusy,   // every write answer has result 4
    ReadPast,    // every read answer has result 3, the bytes reach past the tag's flash
    Silent,      // the reader never speaks
    CloseMid,    // the reader closes after 10 bytes of its next answer
    NoReader,    // nothing listens on the port
};

// Builds the options for one Setup, each changing a single thing from the plain reader, so that a
// row's outcome can be put down to that one cause.
Options optionsFor(Setup setup)
{
    Options options;
    // A clock that stands still: every event made under these options has timestamp 0x10, which
    // the expected outputs show as 00000000000010.
    options.clock = [] { return quint64(0x10); };
    switch (setup) {
    case Setup::Password:
        options.password = QStringLiteral("secret");
        break;
    case Setup::ReaderError:
        options.faults.recordInit = 1;
        break;
    case Setup::WriteBusy:
        options.faults.writeResult = 4;
        break;
    case Setup::ReadPast:
        options.faults.readResult = 3;
        break;
    case Setup::Silent:
        options.faults.silent = true;
        break;
    case Setup::CloseMid:
        options.faults.closeMidRecord = 10;
        break;
    // NoReader starts as a plain reader, because the client must be given a port that really
    // belonged to somebody. The tests take the port first and then close the reader.
    case Setup::Plain:
    case Setup::NoReader:
        break;
    }
    return options;
}

// Every chunk of a capture file, or a text saying what is wrong with it.
struct CaptureContents
{
    // The chunks read before an error are kept beside the error text, so an empty `error` is what
    // tells a file read to its end. Tests compare `error` before they look at the bytes.
    QList<CaptureChunk> chunks;
    QString error;
    // Joins the chunks in file order. Where a read happened to end is lost, which is what a
    // comparison with the sent bytes needs.
    QByteArray bytes() const
    {
        QByteArray all;
        for (const CaptureChunk& chunk : chunks)
            all += chunk.bytes;
        return all;
    }
};

CaptureContents readCapture(const QString& name)
{
    // The two early returns leave `chunks` empty and the reason in `error`: first for a file that
    // cannot be opened, then for a header that is not accepted. An unreadable file thus cannot
    // pass for an empty capture.
    CaptureContents contents;
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        contents.error = file.errorString();
        return contents;
    }
    CaptureReader reader(&file);
    if (!reader.readHeader()) {
        contents.error = reader.errorString();
        return contents;
    }
    while (std::optional<CaptureChunk> chunk = reader.next())
        contents.chunks.append(*chunk);
    // next() gives nothing both at the end of the file and at a damaged chunk, so failed() has to
    // be asked after the loop to tell the two apart.
    if (reader.failed())
        contents.error = reader.errorString();
    return contents;
}

// What the reader sent, as a capture of either format holds it (`dravion capture --format`).
CaptureContents readCaptureAs(const QString& format, const QString& name, quint16 readerPort)
{
    if (format == u"dravion")
        return readCapture(name);
    // A pcap file holds both directions of the connection. The reader's port is what tells which
    // bytes came from the reader.
    const dravion::test::PcapContents pcap = dravion::test::readPcap(name, readerPort);
    CaptureContents contents;
    contents.error = pcap.error;
    // For pcap the reader's whole side becomes one chunk, or none if the reader sent nothing. Only
    // bytes() is comparable between the two formats; the number of chunks means something for the
    // dravion format alone.
    if (!pcap.fromReader.isEmpty())
        contents.chunks.append(CaptureChunk{0, pcap.fromReader});
    return contents;
}

// The bytes of the files in the directory that the client holds open: a capture as it writes it,
// each read as it comes, under a temporary name (or none) until it ends.
qint64 bytesIn(const QTemporaryDir& dir, const QProcess& client)
{
#ifdef Q_OS_WIN
    // Windows keeps an open file's name: the temporary capture is a file of the directory.
    Q_UNUSED(client);
    // Every file in the directory is counted, so the directory must be used by this one capture
    // only. Other files in it do no harm as long as their size stays the same, since the caller
    // looks for growth.
    qint64 bytes = 0;
    const QFileInfoList files = QDir(dir.path()).entryInfoList(QDir::Files);
    for (const QFileInfo& file : files)
        bytes += file.size();
    return bytes;
#else
    // The open files are found through /proc, not by listing the directory, because a temporary
    // file without a name is in no listing but still shows as a link among the process's
    // descriptors.
    const QByteArray fds = "/proc/" + QByteArray::number(client.processId()) + "/fd/";
    // The slash at the end keeps out a neighbouring directory whose name merely begins with the
    // same letters.
    const QByteArray inDir = QFile::encodeName(dir.path()) + '/';
    qint64 bytes = 0;
    // Looks at descriptors 0 to 63. A number that is not open makes readlink() fail and adds
    // nothing, and so does a client that has not started, which gives 0 bytes in total.
    for (int fd = 0; fd < 64; ++fd) {
        const QByteArray link = fds + QByteArray::number(fd);
        char target[4096];
        // readlink() writes no terminating NUL, so the target is compared through its length and
        // not as a C string. A failure gives -1, which the `length > 0` below sorts out before the
        // view is made.
        const ssize_t length = ::readlink(link.constData(), target, sizeof target);
        struct stat status;
        if (length > 0 && QByteArrayView(target, length).startsWith(inDir) &&
            ::stat(link.constData(), &status) == 0)
            bytes += status.st_size;
    }
    return bytes;
#endif
}

// Calls `first`, and `then` once the client has captured more than it had before: what `then`
// sends cannot come in the same read as what came before.
void inTwoReads(const QTemporaryDir& dir, const QProcess& client, QObject* context,
                const std::function<void()>& first, std::function<void()> then)
{
    // The context is the timer's parent as well as the receiver of its signal: if it is destroyed
    // before the file grows, the timer goes with it and `then` is not called.
    auto* poll = new QTimer(context);
    // Measured before `first` sends anything. Taken afterwards, it might already include what the
    // client captured of `first`, and the growth waited for would not come.
    const qint64 before = bytesIn(dir, client);
    first();
    // The directory and the process are held by reference, so both must live for as long as the
    // event loop may still run this timer. `then` is copied, because inTwoReads() returns long
    // before it is called.
    QObject::connect(poll, &QTimer::timeout, context, [&dir, &client, poll, before, then] {
        if (bytesIn(dir, client) <= before)
            return;
        // deleteLater() leaves the timer, and with it this lambda and its copy of `then`, alive
        // until control is back in the event loop. Stopping it at once keeps `then` from being
        // called a second time if it runs an event loop itself.
        poll->deleteLater();
        poll->stop();
        then();
    });
    // One millisecond between looks: the pause between the two parts is given by the client's own
    // progress and not by a fixed wait, which a loaded machine could outlast.
    poll->start(1);
}

// A pipe for the client's standard output whose reading end the test can close.
#ifdef Q_OS_WIN
class OutputPipe
{
public:
    // Creates the pipe with inheritable handles, because the client must get the writing end. The
    // reading end is then taken out of inheritance: a client holding a copy of it would keep the
    // pipe whole after the test has closed its own.
    OutputPipe()
    {
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (CreatePipe(&read_, &write_, &inherited, 0))
            SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    }
    // Both closing methods reset their handle to null, so it does no harm here that a test has
    // closed an end before.
    ~OutputPipe()
    {
        closeReadEnd();
        closeWriteEnd();
    }
    // Makes the pipe the standard output of the process about to start.
    void attach(QProcess& process) const
    {
        // A file as standard output keeps QProcess from making a pipe of its own. The modifier
        // then puts this pipe's handle in the file's place just before the process is created.
        process.setStandardOutputFile(QProcess::nullDevice());
        const HANDLE writeEnd = write_;
        process.setCreateProcessArgumentsModifier(
            [writeEnd](QProcess::CreateProcessArguments* arguments) {
                arguments->startupInfo->hStdOutput = writeEnd;
            });
    }
    // To be called once the client has started. While the test keeps its own copy of the writing
    // end, the pipe still has a writer after the client is gone.
    void closeWriteEnd()
    {
        if (write_)
            CloseHandle(std::exchange(write_, nullptr));
    }
    void closeReadEnd()
    {
        if (read_)
            CloseHandle(std::exchange(read_, nullptr));
    }
    // The bytes waiting in the pipe, and what it holds at most.
    int waiting() const
    {
        // Without a buffer PeekNamedPipe() only reports how much is there and takes nothing out. A
        // failure gives -1, which cannot be mistaken for an empty pipe.
        DWORD available = 0;
        return PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) ? int(available) : -1;
    }
    int capacity() const
    {
        DWORD size = 0;
        return GetNamedPipeInfo(read_, nullptr, nullptr, &size, nullptr) ? int(size) : -1;
    }
    // Reads what is there without waiting.
    void take()
    {
        // ReadFile() would wait on an empty pipe, so each round first asks how much is there and
        // reads no more than that, at most 4096 bytes at a time.
        char bytes[4096];
        DWORD available = 0;
        DWORD n = 0;
        while (PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
               ReadFile(read_, bytes, std::min<DWORD>(available, sizeof bytes), &n, nullptr) &&
               n > 0)
            received.append(bytes, qsizetype(n));
    }

    // Everything take() has read so far, in order. It is added to and not cleared, so a line may
    // arrive in pieces.
    QByteArray received;

private:
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};
#else
// The same class over POSIX descriptors. The order of use is the same too: attach() before the
// start, closeWriteEnd() after it, then take() or waiting(), and closeReadEnd() to play a reader
// that goes away.
class OutputPipe
{
public:
    OutputPipe()
    {
        // Close-on-exec keeps both ends from slipping into the client by inheritance. A reading
        // end left open there would mean that the client's writes still have a reader after the
        // test has closed its own. The reading end does not block, which take() depends on.
        if (::pipe2(fds_, O_CLOEXEC) == 0)
            ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~OutputPipe()
    {
        closeReadEnd();
        closeWriteEnd();
    }
    // Makes the pipe the standard output of the process about to start.
    void attach(QProcess& process) const
    {
        process.setStandardOutputFile(QProcess::nullDevice());
        // Copied into a local so that the lambda holds the number itself. It runs in the child,
        // between fork and exec, where it needs nothing from this object.
        const int writeEnd = fds_[1];
        // dup2() gives the child a standard output without the close-on-exec mark, so this one
        // copy survives the exec while the original is closed by it.
        process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
    }
    void closeWriteEnd()
    {
        if (fds_[1] >= 0)
            ::close(std::exchange(fds_[1], -1));
    }
    // The bytes waiting in the pipe, and what it holds at most.
    int waiting() const
    {
        // FIONREAD counts the bytes waiting without taking them. As on Windows, -1 means that the
        // question failed.
        int count = 0;
        return ::ioctl(fds_[0], FIONREAD, &count) == 0 ? count : -1;
    }
    // The kernel's size for this pipe. It is asked for and not assumed, since it can differ
    // between systems.
    int capacity() const { return ::fcntl(fds_[0], F_GETPIPE_SZ); }
    void setCapacity(int bytes) const { ::fcntl(fds_[0], F_SETPIPE_SZ, bytes); }
    void closeReadEnd()
    {
        if (fds_[0] >= 0)
            ::close(std::exchange(fds_[0], -1));
    }
    // Reads what is there without waiting.
    void take()
    {
        char bytes[4096];
        ssize_t n;
        // The loop ends on 0, when every writer has closed, and on -1, which is what a
        // non-blocking read gives when nothing waits. Both mean there is nothing more to take now.
        while ((n = ::read(fds_[0], bytes, sizeof bytes)) > 0)
            received.append(bytes, n);
    }

    QByteArray received;

private:
    // -1 marks an end as closed or never opened; the closing methods look for it, so neither end
    // is closed twice.
    int fds_[2] = {-1, -1};
};

#endif

// Collects a process's standard output as it comes.
class OutputCollector
{
public:
    // Empties QProcess's own buffer whenever output arrives, so a test can look at the output
    // while the client runs. What comes after the last signal is found in the result of finish();
    // the tests therefore compare `collected.out + r.out`.
    explicit OutputCollector(QProcess& process)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                         [this, &process] { out += process.readAllStandardOutput(); });
    }
    QByteArray out;
};

} // namespace

// Qt Test runs the private slots in the order they are declared and feeds each one the rows of the
// slot of the same name ending in _data. The class has no fields: each test builds its own reader,
// processes and directories, so a single test or row can be run by itself.
class tst_Cli : public QObject
{
    Q_OBJECT

private slots:
    void recordFormats_data();
    void recordFormats();
    void bufferGetStreamsEveryRecordInOrder();
    void exitCodes_data();
    void exitCodes();
    void answerBehindLiveEvent_data();
    void answerBehindLiveEvent();
    void outputClosedEarly_data();
    void outputClosedEarly();
    void interrupted_data();
    void interrupted();
    void tagsAsReported_data();
    void tagsAsReported();
    void flashReadFormats_data();
    void flashReadFormats();
    void flashWriteRequests_data();
    void flashWriteRequests();
    void bufferClear();
    void captureEqualsWhatTheReaderSent_data();
    void captureEqualsWhatTheReaderSent();
    void help_data();
    void help();

    void recordTricklingInIsTimedOut_data();
    void recordTricklingInIsTimedOut();
    void captureReplacesFileOnlyWhenLoggedIn_data();
    void captureReplacesFileOnlyWhenLoggedIn();
    // No test is called captureFormats; a slot ending in _data is not run as a test itself. Its
    // rows serve the three capture tests below, whose own _data slots pass the call on, because Qt
    // Test finds the rows of a test by name only.
    void captureFormats_data();
    void captureCountWritesExactlyTheRecords_data() { captureFormats_data(); }
    void captureCountWritesExactlyTheRecords();
    void captureThatCannotGrowEndsOnAWholeChunk_data() { captureFormats_data(); }
    void captureThatCannotGrowEndsOnAWholeChunk();
    void captureKilledLeavesWhatItWrote_data() { captureFormats_data(); }
    void captureKilledLeavesWhatItWrote();
    void closedStandardDescriptorsOpenOnDevNull_data();
    void closedStandardDescriptorsOpenOnDevNull();
    void unwritableOutput_data();
    void unwritableOutput();
    void signalEndsABlockedOutput();
    void hangupIgnoredAtStartIsKept();
    void outputPastTheFileSizeLimit();
    void passwordFromAFifoWithoutWriter_data();
    void passwordFromAFifoWithoutWriter();
    void simulatorPasswordFile_data();
    void simulatorPasswordFile();
    void completionInBash_data();
    void completionInBash();
    void reconnect_data();
    void reconnect();
    void reconnectAfterARefusedConnect();
    void reconnectEndsAtARefusedPassword();
    void captureKeepsOneFileAcrossReconnects();
    void keepAlive_data();
    void keepAlive();
    void notes_data();
    void notes();
    void bufferFirstAcrossReconnects();
    void standardInputAsAFile_data();
    void standardInputAsAFile();
    void noPasswordGiven();
    void passwordPrompt_data();
    void passwordPrompt();
    void passwordPromptStoppedAndContinued();
    void toolsReadTheValues_data();
    void toolsReadTheValues();
};

void tst_Cli::recordFormats_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<Delivery>("delivery");
    QTest::addColumn<bool>("buffered");
    // The exact standard output, with each moment of receipt replaced by the word RECEIVED, since
    // it differs in every run.
    QTest::addColumn<QByteArray>("expected");

    // The buffer: the tag entering at A7A6A5A4A3A2A1 and leaving at 3E8 (1000).
    const QByteArray lines = "00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  00\n"
                             "00000000  0301  0019  00  71605F4E3D2C1B0A  000000000003E8  00\n";
    // RECEIVED stands for the moment the client received the record (UTC, ISO 8601).
    const QByteArray header =
        "init,cmd,length,action,tag,timestamp,timestamp_value,filterset,received\n";
    // Hex fields carry 0x here so that a spreadsheet or a CSV reader takes them as text and not as
    // numbers. The timestamp stands twice, in hex and as a decimal: 0x3E8 is 1000, and
    // 0xA7A6A5A4A3A2A1 is 47189551472681633.
    const QByteArray csv = header +
                           "0x00000000,0x0301,25,1,0x71605F4E3D2C1B0A,0xA7A6A5A4A3A2A1,"
                           "47189551472681633,0x00,RECEIVED\n"
                           "0x00000000,0x0301,25,0,0x71605F4E3D2C1B0A,0x000000000003E8,1000,0x00,"
                           "RECEIVED\n";
    // In JSON the hex fields are strings already and need no prefix, while length, action and
    // timestamp_value are numbers.
    const QByteArray jsonl =
        "{\"init\":\"00000000\",\"cmd\":\"0301\",\"length\":25,\"action\":1,"
        "\"tag\":\"71605F4E3D2C1B0A\",\"timestamp\":\"A7A6A5A4A3A2A1\","
        "\"timestamp_value\":47189551472681633,\"filterset\":\"00\",\"received\":\"RECEIVED\"}\n"
        "{\"init\":\"00000000\",\"cmd\":\"0301\",\"length\":25,\"action\":0,"
        "\"tag\":\"71605F4E3D2C1B0A\",\"timestamp\":\"000000000003E8\","
        "\"timestamp_value\":1000,\"filterset\":\"00\",\"received\":\"RECEIVED\"}\n";
    const QStringList get{QStringLiteral("buffer"), QStringLiteral("get")};
    // Three ways for the reader to cut its answer into writes, each with all three formats and the
    // same expected text: how the bytes arrive must leave no trace in the output.
    for (const auto& [name, delivery] :
         {std::pair{"", Delivery::Whole}, std::pair{", byte at a time", Delivery::ByteAtATime},
          std::pair{", merged", Delivery::Merged}}) {
        QTest::addRow("buffer get, line%s", name)
            << get + QStringList{"--format", "line"} << delivery << true << lines;
        QTest::addRow("buffer get, csv%s", name)
            << get + QStringList{"--format", "csv"} << delivery << true << csv;
        QTest::addRow("buffer get, jsonl%s", name)
            << get + QStringList{"--format", "jsonl"} << delivery << true << jsonl;
    }
    QTest::newRow("buffer get, line is the default") << get << Delivery::Whole << true << lines;
    // A quiet time longer than the test may take: the count ends the answer.
    QTest::newRow("buffer get, --count ends the answer")
        << get + QStringList{"--count", "2", "--idle", "600000"} << Delivery::Whole << true
        << lines;
    // Nothing to print in the line format, whereas CSV still gives its header for an empty answer,
    // so that a program reading it finds the columns.
    QTest::newRow("buffer get, empty buffer, line")
        << get << Delivery::Whole << false << QByteArray();
    QTest::newRow("buffer get, empty buffer, csv")
        << get + QStringList{"--format", "csv"} << Delivery::Whole << false << header;

    // Live: the example record with filterset 02, then an 8-byte clear-buffer head.
    const QStringList events{QStringLiteral("events"), QStringLiteral("--count"),
                             QStringLiteral("2")};
    // The second record is only a head of 8 bytes. Its four missing columns are filled with
    // blanks, which keeps the lines equally long.
    QTest::newRow("events, line")
        << events + QStringList{"--format", "line"} << Delivery::Whole << false
        << "00000000  0300  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02\n"
           "00000000  0302  0008" +
               spaces(42) + "\n";
    // The short record keeps all nine CSV fields: the five it does not have stay empty between
    // their commas, so the moment of receipt remains in the last column.
    QTest::newRow("events, csv") << events + QStringList{"--format", "csv"} << Delivery::Whole
                                 << false
                                 << header + "0x00000000,0x0300,25,1,0x71605F4E3D2C1B0A,"
                                             "0xA7A6A5A4A3A2A1,47189551472681633,0x02,RECEIVED\n"
                                             "0x00000000,0x0302,8,,,,,,RECEIVED\n";
    // In JSON the missing fields are left out altogether and do not appear as empty strings or
    // nulls.
    QTest::newRow("events, jsonl")
        << events + QStringList{"--format", "jsonl"} << Delivery::Whole << false
        << QByteArray("{\"init\":\"00000000\",\"cmd\":\"0300\",\"length\":25,\"action\":1,"
                      "\"tag\":\"71605F4E3D2C1B0A\",\"timestamp\":\"A7A6A5A4A3A2A1\","
                      "\"timestamp_value\":47189551472681633,\"filterset\":\"02\","
                      "\"received\":\"RECEIVED\"}\n"
                      "{\"init\":\"00000000\",\"cmd\":\"0302\",\"length\":8,"
                      "\"received\":\"RECEIVED\"}\n");
    // --time puts the moment of receipt in front of the line. Without the option the line format
    // does not show it.
    QTest::newRow("events, line --time")
        << events + QStringList{"--time"} << Delivery::Whole << false
        << "RECEIVED  00000000  0300  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02\n"
           "RECEIVED  00000000  0302  0008" +
               spaces(42) + "\n";
    QTest::newRow("events, line, byte at a time")
        << events << Delivery::ByteAtATime << false
        << "00000000  0300  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02\n"
           "00000000  0302  0008" +
               spaces(42) + "\n";
}

void tst_Cli::recordFormats()
{
    QFETCH(QStringList, command);
    QFETCH(Delivery, delivery);
    QFETCH(bool, buffered);
    QFETCH(QByteArray, expected);

    Options options;
    // The first time goes to enterTag() and the second to leaveTag(), so the order of these calls
    // is part of the expected output. The rows for live events call neither, as their records come
    // ready-made.
    options.clock = clockOf({0xA7A6A5A4A3A2A1, 1000});
    options.faults.delivery = delivery;
    CliFixture f(options);
    QVERIFY(f.listening);
    if (buffered) {
        QVERIFY(f.reader->enterTag(tag));
        QVERIFY(f.reader->leaveTag(tag));
    }
    // The records are sent when the client has logged in: an event sent before would find nobody
    // connected. sendRaw() passes the bytes on as they are, which allows a filterset and a short
    // record that the options here do not set up.
    if (command.first() == u"events") {
        QObject::connect(f.reader.get(), &Simulator::clientLoggedIn, f.reader.get(), [&] {
            f.reader->sendRaw(exampleRecord("0003"));
            f.reader->sendRaw(QByteArray::fromHex("00000000 0203 0800"));
        });
    }

    // The printed moments have whole milliseconds. The limits are moved out by one on either side,
    // so that rounding cannot put a moment just outside the run.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    const CliResult r = f.run(f.args(command));
    const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);
    QVERIFY2(r.finished, r.err.constData());
    // Each moment received lies within the run.
    QString out = QString::fromLatin1(r.out);
    // Matches the form 2001-02-03T04:05:06.789Z. A moment printed in another form would not be
    // replaced by RECEIVED, and the comparison at the end would fail.
    static const QRegularExpression moment(
        QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z"));
    for (const QRegularExpressionMatch& m : moment.globalMatch(out)) {
        const QDateTime at = QDateTime::fromString(m.captured(), Qt::ISODateWithMs);
        QVERIFY2(at >= before && at <= after, qPrintable(m.captured()));
    }
    // Done after the moments have been checked, since the replacement throws them away.
    out.replace(moment, QStringLiteral("RECEIVED"));
    // An empty buffer cannot be told from no answer: a note says so.
    QCOMPARE(r.err, buffered || command.first() == u"events"
                        ? QByteArray()
                        : QByteArray("dravion: no record came within 500 ms: the buffer is "
                                     "empty, or the reader did not answer\n"));
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(out.toLatin1(), expected);
}

void tst_Cli::bufferGetStreamsEveryRecordInOrder()
{
    // More records than any buffer on the way holds: the answer passes through in pieces.
    constexpr qsizetype records = 50'000;
    // 50,000 records of 25 bytes make an answer of 1,250,000 bytes; printed, at 63 characters a
    // line, they are 3,150,000.
    Options options;
    options.prefillBuffer = records;
    options.bufferLimit = records;
    CliFixture f(options);
    QVERIFY(f.listening);

    const CliResult r = f.run(f.args({QStringLiteral("buffer"), QStringLiteral("get")}));
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.exitCode, 0);
    // The output ends with a line end, so split() gives one piece more than there are lines, and
    // that last piece is empty. Anything else there would be an unfinished line.
    const QList<QByteArray> lines = r.out.split('\n');
    QCOMPARE(lines.size(), records + 1);
    QCOMPARE(lines.last(), QByteArray());
    const QList<TagEventRecord>& buffer = f.reader->world().buffered();
    for (qsizetype i = 0; i < records; ++i) {
        // The record in the reader's buffer does not have the head it is sent with. The copy gets
        // the head of a get-buffer answer first, and then eventLine() makes the expected line from
        // it.
        TagEventRecord expected = buffer[i];
        expected.setHead(CMD_GET_BUFFER, TagEventRecord::length);
        // Compared one at a time, so that a failure names the first wrong line instead of printing
        // two texts of three megabytes.
        if (lines[i] != eventLine(expected).toLatin1())
            QFAIL(qPrintable(QStringLiteral("line %1 is \"%2\"").arg(i).arg(lines[i])));
    }
}

// Each row is one run with its exit code: 0 for success, 1 where the reader refused or its answer
// is not what was asked for, 2 for arguments or a password that cannot be used, 3 where the
// connection or the answer failed to come.
void tst_Cli::exitCodes_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("envPassword");     // null: not set
    QTest::addColumn<QByteArray>("passwordFile"); // null: none
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error"); // in the one line on standard error
    QTest::addColumn<QByteArray>("out");
    // True where the fault must be found before connecting. The test then checks that the reader
    // saw no client at all.
    QTest::addColumn<bool>("nothingSent");

    const QString none;
    // Null and empty differ in these columns. A null QByteArray means no password file, or output
    // that is not checked; QByteArray("") means a file that exists and is empty, or output that
    // must be empty.
    const QByteArray noFile;
    const QStringList read{"flash", "read", tagArg, "4"};
    const QStringList write{"flash", "write", tagArg, "--text", "AB"};
    const QStringList get{"buffer", "get"};

    QTest::newRow("refused password")
        << Setup::Password << get << QStringLiteral("wrong") << noFile << 1
        << "the reader refused the password" << QByteArray() << false;
    // Clearing the buffer needs no tag data and prints nothing, so the row shows the password
    // alone at work. The line end of the file is not part of the password.
    QTest::newRow("password from a file, accepted")
        << Setup::Password << QStringList{"buffer", "clear"} << none << QByteArray("secret\n") << 0
        << QString() << QByteArray() << false;
    QTest::newRow("password from the environment, accepted")
        << Setup::Password << read << QStringLiteral("secret") << noFile << 0 << QString()
        << QByteArray("00 00 00 00 \n") << false;
    // The wrong password in the environment would be refused, so success proves that the file goes
    // first. The file ends its line with CR LF, and neither character may reach the reader.
    QTest::newRow("password file before the environment")
        << Setup::Password << read << QStringLiteral("wrong") << QByteArray("secret\r\n") << 0
        << QString() << QByteArray("00 00 00 00 \n") << false;
    QTest::newRow("reader error") << Setup::ReaderError << read << none << noFile << 1
                                  << "the reader reports an error (Struct_init 00000001)"
                                  << QByteArray() << false;
    // The empty, non-null output demands that nothing is printed. "Write process OK!" must not
    // appear when the reader gave another result.
    QTest::newRow("write result other than OK")
        << Setup::WriteBusy << write << none << noFile << 1
        << "the write failed: result code 4, TAG busy!" << QByteArray("") << false;
    // The header waits for the login. A refused client leaves an empty output and not a table
    // without rows.
    QTest::newRow("refused password, csv: no header")
        << Setup::Password << get + QStringList{"--format", "csv"} << QStringLiteral("wrong")
        << noFile << 1 << "the reader refused the password" << QByteArray("") << false;
    QTest::newRow("refused password, events csv: no header")
        << Setup::Password << QStringList{"events", "--format", "csv"} << QStringLiteral("wrong")
        << noFile << 1 << "the reader refused the password" << QByteArray("") << false;
    QTest::newRow("write result OK") << Setup::Plain << write << none << noFile << 0 << QString()
                                     << QByteArray("Write process OK!\n") << false;
    // exitCodes() puts only `tag` into the field, so this other tag gets no answer from the
    // simulated tags, and none of the 4 bytes asked for can be given.
    QTest::newRow("read of a tag not in the field")
        << Setup::Plain << QStringList{"flash", "read", "0000000000000001", "4"} << none << noFile
        << 1 << "holds 0 of the 4 bytes asked for (result code 1: No answer!)" << QByteArray()
        << false;
    QTest::newRow("read past the tag's flash")
        << Setup::ReadPast << read << none << noFile << 1
        << "holds 0 of the 4 bytes asked for (result code 3: Read error!)" << QByteArray() << false;
    // The one tag that exitCodes() enters leaves one record in the buffer, so an answer of two
    // cannot be had. --idle 100 ends the wait for the second quickly.
    QTest::newRow("buffer get --count, the answer holds fewer")
        << Setup::Plain << get + QStringList{"--count", "2", "--idle", "100"} << none << noFile << 1
        << "the answer held 1 of the 2 records expected" << QByteArray() << false;
    // The expected text stops before the port number, which is a different one in each run.
    QTest::newRow("connection refused") << Setup::NoReader << get << none << noFile << 3
                                        << "cannot connect to 127.0.0.1:" << QByteArray() << false;
    QTest::newRow("no answer within the timeout")
        << Setup::Silent << read + QStringList{"--timeout", "300"} << none << noFile << 3
        << "no answer to the readflash request within 300 ms" << QByteArray() << false;
    QTest::newRow("connection closed inside the answer")
        << Setup::CloseMid << read << none << noFile << 3
        << "the reader closed the connection inside a record" << QByteArray() << false;

    // Adds a row for a mistake in the arguments. They share a plain reader, exit code 2 and the
    // demand that nobody connects, so that a typing error can have no effect on a reader.
    const auto usage = [&](const char* name, const QStringList& arguments, const char* error) {
        QTest::newRow(name) << Setup::Plain << arguments << none << noFile << 2 << error
                            << QByteArray() << true;
    };
    usage("bad TAG: 15 digits", {"flash", "read", "71605F4E3D2C1B0", "4"},
          "TAG: '71605F4E3D2C1B0'");
    usage("bad TAG: not hex", {"flash", "read", "71605F4E3D2C1B0G", "4"}, "is not a tag's text");
    usage("bad TAG: a blank", {"flash", "read", " 71605F4E3D2C1B0", "4"}, "is not a tag's text");
    usage("bad TAG: a sign", {"flash", "write", "+71605F4E3D2C1B0", "--hex", "00"},
          "is not a tag's text");
    usage("bad COUNT: 113", {"flash", "read", tagArg, "113"}, "COUNT: 113 is outside 0 to 112");
    usage("bad COUNT: 1.5", {"flash", "read", tagArg, "1.5"}, "COUNT: '1.5' is not a number");
    // After "--" the parser takes -1 as an argument and not as an option, so the value reaches the
    // range check and is reported as a count.
    usage("bad COUNT: -1", {"flash", "read", tagArg, "--", "-1"}, "COUNT: -1 is outside 0 to 112");
    usage("bad COUNT: a trailing blank", {"flash", "read", tagArg, "4 "}, "COUNT: '4 '");
    // $ introduces hex: $71 is 113, the first value past the limit of 112. The message gives the
    // number in decimal.
    usage("bad COUNT: hex past 112", {"flash", "read", tagArg, "$71"}, "COUNT: 113 is outside");
    usage("bad --count of a write", write + QStringList{"--count", "113"},
          "--bytes: 113 is outside 0 to 112");
    // The digits are taken in pairs and positions count from 1: "41" stands at 1 and is good, "4G"
    // stands at 3 and is named.
    usage("hex that is not hex", {"flash", "write", tagArg, "--hex", "414G"},
          "--hex: '4G' at position 3 is not a hex number");
    // Each letter is one byte in the code page, so 113 letters are one byte more than a write can
    // carry.
    usage("write of 113 bytes", {"flash", "write", tagArg, "--text", QString(113, u'a')},
          "the input gives 113 bytes; at most 112");
    // U+0101 has no place in Windows-1252. The text is refused whole, not written with a
    // substitute character in its place.
    usage("text outside the code page", {"flash", "write", tagArg, "--text", "\u0101"},
          "--text: the character");
    usage("write without bytes", {"flash", "write", tagArg}, "give the bytes with --hex");
    usage("write from two sources", {"flash", "write", tagArg, "--hex", "41", "--text", "A"},
          "exclude each other");
    usage("write from a file that is not there",
          {"flash", "write", tagArg, "--file", "/nonexistent/file"}, "--file: /nonexistent/file");
    usage("flash read without COUNT", {"flash", "read", tagArg}, "flash read: give TAG and COUNT");
    usage("unknown option", {"buffer", "get", "--frobnicate"}, "Unknown option 'frobnicate'");
    usage("option of another command", {"events", "--list"}, "Unknown option 'list'");
    usage("unknown command", {"buffer", "empty"}, "buffer: say get or clear");
    usage("no command", {}, "no command given");
    usage("bad format", {"buffer", "get", "--format", "xml"}, "--format: 'xml' is not a format");
    usage("bad flash format", {"flash", "read", tagArg, "4", "--format", "csv"},
          "give hex, text, raw or jsonl");
    usage("bad port", {"buffer", "get", "--port", "0"}, "--port: 0 is outside 1 to 65535");
    // Some system functions read 127.1 as a shortened 127.0.0.1. The client asks for the address
    // in full.
    usage("bad address", {"buffer", "get", "--address", "127.1"}, "--address: '127.1'");
    usage("bad timeout", {"buffer", "get", "--timeout", "0"}, "--timeout: 0 is outside");
    usage("bad count of events", {"events", "--count", "0"}, "--count: 0 is outside");
    usage("bad count of buffer get", {"buffer", "get", "--count", "x"},
          "--count: 'x' is not a number");
    usage("capture into a folder that does not exist", {"capture", "/nonexistent/dir/capture"},
          "capture: /nonexistent/dir/capture");
    usage("earlier capture format into a folder that does not exist",
          {"capture", "/nonexistent/dir/capture", "--format", "dravion"},
          "capture: /nonexistent/dir/capture");
    usage("bad capture format", {"capture", "x.pcap", "--format", "csv"}, "give pcap or dravion");
    usage("password file that is not there", {"buffer", "get", "--password-file", "/nonexistent"},
          "--password-file: /nonexistent");

    QTest::newRow("password outside the code page")
        << Setup::Plain << get << QStringLiteral("p\u0101ss") << noFile << 2
        << "DRAVION_PASSWORD: the password holds a character outside the Windows-1252 code page"
        << QByteArray() << true;
    // The size is given because the constructor would otherwise stop at the NUL and the row would
    // test the password "se".
    QTest::newRow("password with a NUL")
        << Setup::Plain << get << none << QByteArray("se\0cret\n", 8) << 2
        << "password: the password holds a NUL character" << QByteArray() << true;
    // The literal is cut after \xFF because a hex escape takes every hex digit that follows, and
    // the c of "cret" is one. FF occurs nowhere in valid UTF-8.
    QTest::newRow("password that is not UTF-8")
        << Setup::Plain << get << none
        << QByteArray("se\xFF"
                      "cret\n")
        << 2 << "password: the password is not valid UTF-8" << QByteArray() << true;
    // C3 opens a sequence of two bytes and the file ends before the second. The decoder has to
    // notice this at the end of the input as well as in the middle.
    QTest::newRow("password file ending inside a UTF-8 sequence")
        << Setup::Plain << get << none << QByteArray("secr\xC3") << 2
        << "password: the password is not valid UTF-8" << QByteArray() << true;
    // Only the first line counts: a password on the second is not looked for, and the empty first
    // line is an error and not an empty password.
    QTest::newRow("password file with an empty first line")
        << Setup::Plain << get << none << QByteArray("\nsecret\n") << 2
        << "password: the first line is empty" << QByteArray() << true;
    QTest::newRow("empty password file")
        << Setup::Plain << get << none << QByteArray("") << 2 << "password: the first line is empty"
        << QByteArray() << true;
    // Exactly at the limit, and the CR LF does not count towards it. The plain reader asks for no
    // password, so only the length check is at stake.
    QTest::newRow("password of 1024 bytes, accepted")
        << Setup::Plain << QStringList{"buffer", "clear"} << none << QByteArray(1024, 'x') + "\r\n"
        << 0 << QString() << QByteArray() << false;
    QTest::newRow("password of 1025 bytes")
        << Setup::Plain << get << none << QByteArray(1025, 'x') + "\n"
        << 2 << "the first line is longer than 1024 bytes" << QByteArray() << true;
    // There is no line end to find, so the limit must hold while the file is being read and not
    // only once a line is complete.
    QTest::newRow("password file without a line end, too long")
        << Setup::Plain << get << none << QByteArray(100'000, 'x') << 2
        << "the first line is longer than 1024 bytes" << QByteArray() << true;
    QTest::newRow("password in the environment, too long")
        << Setup::Plain << get << QString(1025, u'x') << noFile << 2
        << "DRAVION_PASSWORD: the password is longer than 1024 bytes" << QByteArray() << true;
    // /dev/zero gives bytes forever. The row ends only if the client stops reading once the limit
    // is passed.
    usage("password file that never ends", {"buffer", "get", "--password-file", "/dev/zero"},
          "--password-file: /dev/zero: the first line is longer than 1024 bytes");
}

void tst_Cli::exitCodes()
{
    QFETCH(Setup, setup);
    QFETCH(QStringList, arguments);
    QFETCH(QString, envPassword);
    QFETCH(QByteArray, passwordFile);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    QFETCH(QByteArray, out);
    QFETCH(bool, nothingSent);

    CliFixture f(optionsFor(setup));
    QVERIFY(f.listening);
    // Puts the tag into the field, where reads and writes find it, and leaves one record in the
    // buffer, which the row with --count 2 relies on.
    f.reader->enterTag(tag);
    // Taken before the reader closes, because the client in the NoReader rows must still be sent
    // to this port.
    const quint16 port = f.port();
    if (setup == Setup::NoReader)
        f.reader->close();

    QProcessEnvironment env = cliEnvironment();
    if (!envPassword.isNull())
        env.insert(QStringLiteral("DRAVION_PASSWORD"), envPassword);
    QTemporaryDir dir;
    QStringList all = {QStringLiteral("--port"), QString::number(port)};
    // The file object lives only inside this block. Its end writes out and closes the file before
    // the client is started.
    if (!passwordFile.isNull()) {
        QFile file(dir.filePath(QStringLiteral("password")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(passwordFile);
        all << QStringLiteral("--password-file") << file.fileName();
    }
    // The connection options go in front of the command, so every row also shows that they are
    // accepted there. For the row without a command they are all the client gets.
    all += arguments;

    const CliResult r = f.run(all, env);
    QVERIFY2(r.finished, r.err.constData());
    QCOMPARE(r.status, QProcess::NormalExit);
    const QString err = QString::fromUtf8(r.err);
    QVERIFY2(
        r.exitCode == exitCode,
        qPrintable(QStringLiteral("exit code %1, standard error: %2").arg(r.exitCode).arg(err)));
    if (error.isEmpty()) {
        QCOMPARE(err, QString());
    } else {
        // One fault gives one line: a script can log or show standard error as it is, and a second
        // message for the same fault would fail here.
        QVERIFY2(err.startsWith(u"dravion: ") && lineCount(r.err) == 1 && err.endsWith(u'\n'),
                 qPrintable(err));
        QVERIFY2(err.contains(error), qPrintable(err));
    }
    // The password is named in no message.
    for (const QString& secret : {envPassword, QString::fromUtf8(passwordFile).trimmed()})
        if (secret.size() > 2)
            QVERIFY2(!err.contains(secret), qPrintable(err));
    if (!out.isNull())
        QCOMPARE(r.out, out);
    if (nothingSent)
        QVERIFY2(f.nobodyConnected(), "the client connected to the reader");
}

void tst_Cli::answerBehindLiveEvent_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("out");

    QTest::newRow("flash read") << QStringList{"flash", "read", tagArg, "4"}
                                << QByteArray("48 49 4A 4B \n");
    QTest::newRow("flash write") << QStringList{"flash", "write", tagArg, "--hex", "41"}
                                 << QByteArray("Write process OK!\n");
    QTest::newRow("buffer get")
        << QStringList{"buffer", "get"}
        << QByteArray("00000000  0301  0019  01  71605F4E3D2C1B0A  00000000000010  00\n");
}

// The reader's connection carries live events and answers in one stream. The client has to pick
// its answer out of it and may say no more than that it skipped something.
void tst_Cli::answerBehindLiveEvent()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, out);

    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    QVERIFY(f.reader->enterTag(tag)); // in the field, and the one buffered record
    // "HIJK" is 48 49 4A 4B, the bytes expected from the read. The event sent in between belongs
    // to the other tag, so taking it for the answer would show.
    QVERIFY(f.reader->setFlash(tag, "HIJK"));
    // A live event goes out between the request and its answer.
    QObject::connect(f.reader.get(), &Simulator::recordReceived, f.reader.get(),
                     [&](int, const QByteArray& record) {
                         if (structCmdOf(record) != CMD_CLEAR_BUFFER)
                             f.reader->sendEvent(CMD_TAG_EVENT, 1, otherTag);
                     });

    const CliResult r = f.run(f.args(arguments));
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, out);
    QCOMPARE(r.err, QByteArray("dravion: skipped 1 live event that came while waiting for the "
                               "answer\n"));
}

// Both commands must still have more to write when their output goes away. One has a large buffer
// to print; the other gets events for as long as it runs.
void tst_Cli::outputClosedEarly_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("liveEvents");

    QTest::newRow("buffer get") << QStringList{"buffer", "get"} << 0;
    QTest::newRow("events, csv") << QStringList{"events", "--format", "csv"} << 2'000;
}

void tst_Cli::outputClosedEarly()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, liveEvents);

    // Far more output than the pipe holds.
    Options options;
    // At 63 characters a line, 100,000 records come to 6.3 million characters, against the 64 KiB
    // a Linux pipe usually holds.
    options.prefillBuffer = 100'000;
    options.bufferLimit = 100'000;
    CliFixture f(options);
    QVERIFY(f.listening);
    // Live events go on as long as the client is there: it cannot end by having written all.
    QTimer live;
    // A burst of events every 20 ms, alternately entering and leaving. The timer runs in the
    // test's event loop, which the waits below keep going.
    QObject::connect(&live, &QTimer::timeout, f.reader.get(), [&] {
        for (int i = 0; i < liveEvents; ++i)
            f.reader->sendEvent(CMD_TAG_EVENT, quint8(i % 2), tag);
    });
    if (liveEvents > 0)
        live.start(20);

    // As `dravion ... | head -n 1`: the reader of the output goes away after the first line.
    OutputPipe pipe;
    QProcess process;
    pipe.attach(process);
    f.start(process, f.args(arguments));
    // The client now holds the only writing end, and the test the only reading end. This must come
    // after the start, as the child is given the end from here.
    pipe.closeWriteEnd();
    QVERIFY(QTest::qWaitFor(
        [&] {
            pipe.take();
            return pipe.received.contains('\n');
        },
        30'000));
    // From now on a write by the client fails for want of a reader. The client has to take this as
    // the normal end of its work: exit code 0 and not a word on standard error.
    pipe.closeReadEnd();

    const CliResult r = CliFixture::finish(process);
    QVERIFY(r.finished);
    QCOMPARE(r.status, QProcess::NormalExit); // not ended by SIGPIPE
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.exitCode, 0);
}

#ifdef Q_OS_WIN
// Windows sends console events where other systems send signals: Ctrl+C for SIGINT, Ctrl+Break
// for SIGTERM.
constexpr int interruptSignal = CTRL_C_EVENT;
// The Windows names for the two interrupts, so the rows of interrupted_data() can be written once
// for every system.
constexpr int terminateSignal = CTRL_BREAK_EVENT;

// Returning TRUE says that the event has been dealt with, so Windows does not go on to the default
// handler, which would end the test program along with the client.
BOOL WINAPI ignoreConsoleEvent(DWORD)
{
    return TRUE;
}

// The console event delivered to the program as Windows delivers every one of them: a thread of
// the program's own, started at the system's control routine with the event, which runs the
// program's handlers. The way for the console's closing, which no function sends (closing the
// console itself needs a console window, and Wine's, without a desktop, has none), and for
// Ctrl+C and Ctrl+Break where the console takes no event (Wine's without a terminal). The
// routine lies at the same address in every process, as the system's libraries do.
QString deliverConsoleEvent(const QProcess& process, DWORD event)
{
    // The cast by way of void* is there because GetProcAddress() returns a pointer to a function
    // of another type, and compilers warn about a direct cast between the two.
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    if (!routine)
        return QStringLiteral("the system has no CtrlRoutine: ") + qt_error_string();
    // These are the rights CreateRemoteThread() requires of a process handle, and no others are
    // asked for.
    const HANDLE target = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                          PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                                      FALSE, DWORD(process.processId()));
    if (!target)
        return QStringLiteral("cannot open the client's process: ") + qt_error_string();
    // The event number travels as the thread's one argument, in the place of a pointer.
    const HANDLE thread = CreateRemoteThread(target, nullptr, 0, routine,
                                             reinterpret_cast<void*>(quintptr(event)), 0, nullptr);
    // The error text is fetched before the handles are closed, since CloseHandle() may replace the
    // last error.
    const QString why = thread ? QString() : qt_error_string();
    if (thread)
        CloseHandle(thread);
    CloseHandle(target);
    // An empty string means success; otherwise the text says which step failed. Closing the
    // handles does not stop the thread, which runs on in the client.
    return why.isEmpty() ? QString() : QStringLiteral("cannot start the event's thread: ") + why;
}
#else
constexpr int interruptSignal = SIGINT;
constexpr int terminateSignal = SIGTERM;
#endif

void tst_Cli::interrupted_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QByteArray>("out");

    // What `tags` prints for the three events of interrupted(): both tags enter, then the first
    // leaves. With --list the tags still in the field follow at the end, here the second one
    // alone.
    const QByteArray changes = "+ 71605F4E3D2C1B0A\n+ E00401001A2B3C01\n- 71605F4E3D2C1B0A\n";
    QTest::newRow("tags --list, SIGINT")
        << QStringList{"tags", "--list"} << interruptSignal << changes + "E00401001A2B3C01\n";
    QTest::newRow("tags --list, SIGTERM")
        << QStringList{"tags", "--list"} << terminateSignal << changes + "E00401001A2B3C01\n";
    QTest::newRow("tags, SIGTERM") << QStringList{"tags"} << terminateSignal << changes;
    // The same three events as `events` prints them. The time is the 0x10 of the fixed clock.
    const QByteArray events("00000000  0300  0019  01  71605F4E3D2C1B0A  00000000000010  00\n"
                            "00000000  0300  0019  01  E00401001A2B3C01  00000000000010  00\n"
                            "00000000  0300  0019  00  71605F4E3D2C1B0A  00000000000010  00\n");
    QTest::newRow("events, SIGINT") << QStringList{"events"} << interruptSignal << events;
#ifndef Q_OS_WIN
    // The terminal closes.
    QTest::newRow("tags --list, SIGHUP")
        << QStringList{"tags", "--list"} << SIGHUP << changes + "E00401001A2B3C01\n";
    QTest::newRow("events, SIGHUP") << QStringList{"events"} << SIGHUP << events;
#endif
#ifdef Q_OS_WIN
    // The console closes: Windows ends the process once the handler returns, so the client
    // writes what it has and ends before, as at Ctrl+C.
    QTest::newRow("tags --list, console closed")
        << QStringList{"tags", "--list"} << int(CTRL_CLOSE_EVENT) << changes + "E00401001A2B3C01\n";
    QTest::newRow("events, console closed")
        << QStringList{"events"} << int(CTRL_CLOSE_EVENT) << events;
#endif
}

void tst_Cli::interrupted()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, signal);
    QFETCH(QByteArray, out);

    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    // Runs once the client has logged in, so the events go out live. Sent in this order, they
    // leave exactly one tag in the field.
    QObject::connect(f.reader.get(), &Simulator::clientLoggedIn, f.reader.get(), [&] {
        f.reader->enterTag(tag);
        f.reader->enterTag(otherTag);
        f.reader->leaveTag(tag);
    });
    QProcess process;
    OutputCollector collected(process);
#ifdef Q_OS_WIN
    // The events go to every program of a console: the client shares this test's, where the
    // test takes them itself without ending.
    SetConsoleCtrlHandler(ignoreConsoleEvent, TRUE);
    // The client normally gets no console window of its own. Without the flag it joins the test's
    // console, which is where GenerateConsoleCtrlEvent() sends the event.
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* arguments) {
        arguments->flags &= ~DWORD(CREATE_NO_WINDOW);
    });
#endif
    f.start(process, f.args(arguments));
    // The interrupt is held back until the three changes have been printed. Sent earlier, it could
    // end the client before it has anything to list.
    QTRY_COMPARE_WITH_TIMEOUT(lineCount(collected.out), 3, 30'000);
#ifdef Q_OS_WIN
    // Ctrl+C and Ctrl+Break through the console where it takes them.
    if (signal == int(CTRL_CLOSE_EVENT) || !GenerateConsoleCtrlEvent(DWORD(signal), 0)) {
        // The client is still running if the event could not be delivered. It is ended and waited
        // for before the test reports the failure.
        if (const QString why = deliverConsoleEvent(process, DWORD(signal)); !why.isEmpty()) {
            process.kill();
            process.waitForFinished();
            QFAIL(qPrintable(why));
        }
    }
#else
    ::kill(pid_t(process.processId()), signal);
#endif

    const CliResult r = CliFixture::finish(process);
    QVERIFY(r.finished);
    // The process ends by the signal, as the shell expects of an interrupted program (on
    // Windows as the system ends a program at Ctrl+C or Ctrl+Break).
    QCOMPARE(r.status, QProcess::CrashExit);
#ifdef Q_OS_WIN
    QCOMPARE(r.exitCode, int(STATUS_CONTROL_C_EXIT));
#else
    // For a process ended by a signal, QProcess gives the signal's number as the exit code. The
    // comparison thus checks which signal it was and not merely that there was one.
    QCOMPARE(r.exitCode, signal);
#endif
    QCOMPARE(r.err, QByteArray());
    // Nothing may be lost through the interrupt: what was collected while the client ran and what
    // it wrote on its way out make up the whole text.
    QCOMPARE(collected.out + r.out, out);
}

void tst_Cli::tagsAsReported_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("readerCloses");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");

    // A enters, B enters, a record of another command, an event of action 2, A leaves, B enters
    // again, a short live event.
    const QByteArray changes = "+ 71605F4E3D2C1B0A\n+ E00401001A2B3C01\n- 71605F4E3D2C1B0A\n"
                               "+ E00401001A2B3C01\n";
    // Four changes are counted, although seven records are sent: the one of another command, the
    // one with action 2 and the short one do not count. The second entry of B is reported again,
    // yet B stands in the list once.
    QTest::newRow("--count and --list") << QStringList{"tags", "--count", "4", "--list"} << false
                                        << 0 << changes + "E00401001A2B3C01\n";
    // A line is "+ ", 16 digits and a line end, 19 characters, so the first 57 are the first three
    // changes.
    QTest::newRow("--count") << QStringList{"tags", "--count", "3"} << false << 0
                             << changes.first(57);
    // The loss of the connection is an error, exit code 3, but the list is still printed from what
    // was known until then.
    QTest::newRow("reader closes, --list")
        << QStringList{"tags", "--list"} << true << 3 << changes + "E00401001A2B3C01\n";
    // The listed tags have no moment of receipt, as they come from the client's own record of the
    // field and not from a single event.
    QTest::newRow("jsonl, --count and --list")
        << QStringList{"tags", "--format", "jsonl", "--count", "2", "--list"} << false << 0
        << QByteArray(
               "{\"kind\":\"entered\",\"tag\":\"71605F4E3D2C1B0A\",\"received\":\"RECEIVED\"}\n"
               "{\"kind\":\"entered\",\"tag\":\"E00401001A2B3C01\",\"received\":\"RECEIVED\"}\n"
               "{\"kind\":\"in field\",\"tag\":\"71605F4E3D2C1B0A\"}\n"
               "{\"kind\":\"in field\",\"tag\":\"E00401001A2B3C01\"}\n");
}

void tst_Cli::tagsAsReported()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, readerCloses);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);

    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    QObject::connect(f.reader.get(), &Simulator::clientLoggedIn, f.reader.get(), [&] {
        f.reader->sendEvent(CMD_TAG_EVENT, 1, tag);
        f.reader->sendEvent(CMD_TAG_EVENT, 1, otherTag);
        // This one has the shape of an event but the command of a buffer answer, and `tags` has
        // not asked for the buffer. It must change nothing.
        f.reader->sendEvent(CMD_GET_BUFFER, 1, tag);
        f.reader->sendEvent(CMD_TAG_EVENT, 2, tag);
        f.reader->sendEvent(CMD_TAG_EVENT, 0, tag);
        f.reader->sendEvent(CMD_TAG_EVENT, 1, otherTag);
        // A live event that is only a head: command 0x0300, length 8, no action and no tag. The
        // client must not read fields that are not there.
        f.reader->sendRaw(QByteArray::fromHex("00000000 0003 0800"));
        // Closing comes last, so that the client has the whole sequence on its way before it sees
        // the end.
        if (readerCloses)
            f.reader->closeClients();
    });

    const CliResult r = f.run(f.args(arguments));
    QCOMPARE(r.exitCode, exitCode);
    static const QRegularExpression moment(
        QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z"));
    QCOMPARE(QString::fromLatin1(r.out).replace(moment, QStringLiteral("RECEIVED")).toLatin1(),
             out);
    if (readerCloses)
        QCOMPARE(r.err, QByteArray("dravion: the reader closed the connection\n"));
    else
        QCOMPARE(r.err, QByteArray());
}

void tst_Cli::flashReadFormats_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("out");

    const QStringList read{"flash", "read", tagArg};
    // The flash begins 48 49 00 4A 0D. Every byte is followed by a blank in this format, the last
    // one too.
    QTest::newRow("hex") << read + QStringList{"5"} << QByteArray("48 49 00 4A 0D \n");
    QTest::newRow("hex is the default, COUNT with a leading blank")
        << read + QStringList{" 5"} << QByteArray("48 49 00 4A 0D \n");
    // $5 is the count in hex. Of the five bytes, 00 is dropped and 0D becomes the visible sign for
    // a carriage return, U+240D, which is E2 90 8D in UTF-8.
    QTest::newRow("text: zero bytes skipped, control codes shown")
        << read + QStringList{"$5", "--format", "text"} << QByteArray("HIJ\xE2\x90\x8D\n");
    QTest::newRow("raw") << read + QStringList{"0x5", "--format", "raw"}
                         << QByteArray::fromHex("4849004A0D");
    // The text is decoded as Windows-1252 and printed as UTF-8: FC is a u with diaeresis, C3 BC,
    // and 80 is the euro sign, E2 82 AC.
    QTest::newRow("text, code page") << read + QStringList{"7", "--format", "text"}
                                     << QByteArray("HIJ\xE2\x90\x8D\xC3\xBC\xE2\x82\xAC\n");
    QTest::newRow("hex, no bytes") << read + QStringList{"0"} << QByteArray("\n");
    // In JSON the hex text has no blank at its end, and the decoded text stands beside it, so
    // nothing is lost by the bytes the text leaves out.
    QTest::newRow("jsonl") << read + QStringList{"5", "--format", "jsonl"}
                           << QByteArray(
                                  "{\"count\":5,\"hex\":\"48 49 00 4A 0D\",\"result\":\"read OK\","
                                  "\"tag\":\"71605F4E3D2C1B0A\",\"text\":\"HIJ\xE2\x90\x8D\"}\n");
    // The test sets 7 bytes of flash and the rest reads as zeros: 7 + 105 = 112, the most one read
    // can ask for. Raw output adds no line end.
    QTest::newRow("raw, all 112 bytes")
        << read + QStringList{"112", "--format", "raw"}
        << QByteArray::fromHex("4849004A0DFC80") + QByteArray(105, '\0');
}

void tst_Cli::flashReadFormats()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, out);

    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    QVERIFY(f.reader->enterTag(tag));
    QVERIFY(f.reader->setFlash(tag, QByteArray::fromHex("4849004A0DFC80")));

    const CliResult r = f.run(f.args(arguments));
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, out);
    // The read request is 20 bytes whatever COUNT and the format are. value(0) gives an empty
    // array if no request came, so the test fails here instead of reading past the list.
    QCOMPARE(f.received.value(0).size(), 20);
}

void tst_Cli::flashWriteRequests_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("request");

    const QStringList write{"flash", "write", tagArg};
    // The start of each request, command 0x0321 with its low byte first. The length that follows
    // is counted as 20 + data + 12: for two bytes that is 34, 0x22, written 2200; for 112 bytes it
    // is 144, 0x90.
    const QByteArray head = "00000000 2103";
    const QByteArray tagBytes = "0A1B2C3D4E5F6071 0000";
    // Twelve more bytes follow the data in every request and are part of its length. They are
    // zeros unless the input is longer than the count.
    const QByteArray trailing = QByteArray(12, '\0');
    QTest::newRow("text AB") << write + QStringList{"--text", "AB"}
                             << QByteArray::fromHex(head + "2200" + tagBytes + "0200 4142") +
                                    trailing;
    QTest::newRow("text in the code page")
        << write + QStringList{"--text", "Gr\u00FC\u00DFe"}
        << QByteArray::fromHex(head + "2500" + tagBytes + "0500 4772FCDF65") + trailing;
    QTest::newRow("hex of odd length: the last digit a byte of its own")
        << write + QStringList{"--hex", "0a1BC"}
        << QByteArray::fromHex(head + "2300" + tagBytes + "0300 0A1B0C") + trailing;
    // "ABC" gives the bytes AB and 0C, but only one is counted, so the length is 20 + 1 + 12 = 33,
    // 0x21. The 0C falls on the first trailing byte and 11 zeros are left.
    QTest::newRow("count below the input: the rest among the trailing bytes")
        << write + QStringList{"--hex", "ABC", "--count", "1"}
        << QByteArray::fromHex(head + "2100" + tagBytes + "0100 AB 0C") + QByteArray(11, '\0');
    // The count rules over the input here: two characters are filled up with three zeros, and the
    // five bytes are sent as data.
    QTest::newRow("count past the input: zeros")
        << write + QStringList{"--text", "AB", "--count", "5"}
        << QByteArray::fromHex(head + "2500" + tagBytes + "0500 4142000000") + trailing;
    QTest::newRow("empty text") << write + QStringList{"--text", ""}
                                << QByteArray::fromHex(head + "2000" + tagBytes + "0000") +
                                       trailing;
    // The largest write: $70 is 112, of which "AB" gives two, so 110 zeros of data and the 12
    // trailing ones follow.
    QTest::newRow("112 bytes") << write + QStringList{"--text", "AB", "--count", "$70"}
                               << QByteArray::fromHex(head + "9000" + tagBytes + "7000 4142") +
                                      QByteArray(110 + 12, '\0');
    // FILE is replaced by the path of a file that holds 00 FF 0A: a zero, a byte that is no UTF-8
    // and a line end, each of which a reader of text might alter.
    QTest::newRow("file") << write + QStringList{"--file", "FILE"}
                          << QByteArray::fromHex(head + "2300" + tagBytes + "0300 00FF0A") +
                                 trailing;
}

void tst_Cli::flashWriteRequests()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, request);

    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("data")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromHex("00FF0A"));
    // Closed before the client starts, so that the bytes are in the file and not still in this
    // object's buffer.
    file.close();
    // Replaces the word wherever it occurs in an argument. It is case-sensitive, so the option
    // --file stays as it is.
    arguments.replaceInStrings(QStringLiteral("FILE"), file.fileName());

    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    QVERIFY(f.reader->enterTag(tag));
    const CliResult r = f.run(f.args(arguments));
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QByteArray("Write process OK!\n"));
    // Compares the whole list: one request, equal in each byte, and no second one after it.
    QCOMPARE(f.received, QList<QByteArray>{request});
}

void tst_Cli::bufferClear()
{
    Options options;
    options.prefillBuffer = 3;
    CliFixture f(options);
    QVERIFY(f.listening);
    const CliResult r = f.run(f.args({QStringLiteral("buffer"), QStringLiteral("clear")}));
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QByteArray());
    // A bare head, command 0x0302 and length 8. That the reader's buffer is empty afterwards shows
    // that the request was also understood.
    QCOMPARE(f.received, QList<QByteArray>{QByteArray::fromHex("0000000002030800")});
    QVERIFY(f.reader->world().buffered().isEmpty());
}

void tst_Cli::captureEqualsWhatTheReaderSent_data()
{
    QTest::addColumn<Delivery>("delivery");
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<int>("liveEvents");
    QTest::addColumn<int>("buffered");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("envPassword");
    QTest::addColumn<int>("exitCode");

    const QString none;
    QTest::newRow("live events, each its own write")
        << Delivery::Paced << 5 << 20 << 0 << QStringList{"--count", "20"} << none << 0;
    QTest::newRow("live events, byte at a time")
        << Delivery::ByteAtATime << 0 << 3 << 0 << QStringList{"--count", "3"} << none << 0;
    QTest::newRow("get-buffer answer in one write")
        << Delivery::Whole << 0 << 0 << 5000 << QStringList{"--get-buffer", "--count", "5000"}
        << none << 0;
}

void tst_Cli::captureEqualsWhatTheReaderSent()
{
    QFETCH(Delivery, delivery);
    QFETCH(int, gapMs);
    QFETCH(int, liveEvents);
    QFETCH(int, buffered);
    QFETCH(QStringList, arguments);
    QFETCH(QString, envPassword);
    QFETCH(int, exitCode);

    Options options;
    options.faults.delivery = delivery;
    options.faults.gap = std::chrono::milliseconds(gapMs);
    options.prefillBuffer = buffered;
    // Keeps the limit from being 0 in the rows that buffer nothing.
    options.bufferLimit = std::max(buffered, 1);
    if (!envPassword.isNull())
        options.password = QStringLiteral("secret");
    CliFixture f(options);
    QVERIFY(f.listening);
    QByteArray sent;
    int writes = 0;
    // Collects what the reader really wrote, piece by piece, as the measure for the capture.
    // Connected before the client starts, so the first bytes are included.
    QObject::connect(f.reader.get(), &Simulator::wrote, f.reader.get(),
                     [&](int, const QByteArray& bytes) {
                         sent += bytes;
                         ++writes;
                     });
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("reader.cap"));
    QProcess capturing;
    // Each read is a chunk of its own, but a busy client may read all that is there at once:
    // the events after the first are sent once the first has been captured.
    QObject::connect(f.reader.get(), &Simulator::clientLoggedIn, f.reader.get(), [&] {
        // Sends the events numbered from `first` up to but not including `end`. Each has a tag
        // number of its own, so a missing or exchanged one shows in the comparison.
        const auto sendFrom = [&](int first, int end) {
            for (int i = first; i < end; ++i)
                f.reader->sendEvent(CMD_TAG_EVENT, quint8(i % 2), tag + quint64(i));
        };
        // One write or one event cannot be split into two reads, and the check for several chunks
        // does not apply to an answer sent whole.
        if (delivery == Delivery::Whole || liveEvents < 2) {
            sendFrom(0, liveEvents);
            return;
        }
        // `sendFrom` is captured by value because it is local to this handler, which has returned
        // by the time the second part is sent.
        inTwoReads(
            dir, capturing, f.reader.get(), [sendFrom] { sendFrom(0, 1); },
            [sendFrom, &liveEvents] { sendFrom(1, liveEvents); });
    });
    QProcessEnvironment env = cliEnvironment();
    if (!envPassword.isNull())
        env.insert(QStringLiteral("DRAVION_PASSWORD"), envPassword);
    // The tools' earlier capture format, which keeps what the reader sent as it arrived.
    f.start(capturing,
            f.args(QStringList{QStringLiteral("capture"), name, QStringLiteral("--format"),
                               QStringLiteral("dravion")} +
                   arguments),
            env);
    const CliResult r = CliFixture::finish(capturing);
    QCOMPARE(r.exitCode, exitCode);
    QCOMPARE(r.out, QByteArray());

    const CaptureContents capture = readCapture(name);
    QCOMPARE(capture.error, QString());
    QVERIFY(!sent.isEmpty());
    // The central check: every byte the reader wrote, in order, with nothing added at the places
    // where one read ended and the next began.
    QCOMPARE(capture.bytes(), sent);
    // A reader that paces its writes gives several.
    if (delivery != Delivery::Whole)
        QVERIFY2(capture.chunks.size() > 1, qPrintable(QString::number(capture.chunks.size())));
    QVERIFY(writes > 0);

    // Played back by the simulated reader, the capture gives a client the same bytes.
    Options replaying;
    // The file just compared now serves as the script of a second reader, which shows that the
    // capture can also be used and not only read.
    replaying.replayFile = name;
    replaying.replaySpeed = 0; // as fast as the client takes it
    const auto replayer = dravion::support::listeningReader(replaying);
    QVERIFY(replayer);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, replayer->serverPort());
    QByteArray replayed;
    QObject::connect(&client, &QIODevice::readyRead, &client,
                     [&] { replayed += client.readAll(); });
    // Waits for the full number of bytes and then compares them. Waiting for equality itself would
    // only report a timeout when a byte is wrong.
    QTRY_COMPARE_WITH_TIMEOUT(replayed.size(), sent.size(), 20'000);
    QCOMPARE(replayed, sent);
}

void tst_Cli::help_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("start");

    QTest::newRow("dravion --help")
        << QStringList{"--help"} << QByteArray("Usage: dravion COMMAND [options]\n");
    QTest::newRow("dravion -h") << QStringList{"-h"}
                                << QByteArray("Usage: dravion COMMAND [options]\n");
    // Each command's own help begins with its full name, two words where it has two, followed by a
    // blank and its arguments.
    for (const char* command :
         {"events", "buffer get", "buffer clear", "tags", "flash read", "flash write", "capture"}) {
        const QStringList words = QString::fromLatin1(command).split(u' ');
        QTest::addRow("%s --help", command)
            << words + QStringList{"--help"} << QByteArray("Usage: dravion ") + command + ' ';
    }
    // The bridge's help is the one `dravion help bridge` gives, from the command table.
    QTest::newRow("bridge --help") << QStringList{"bridge", "--help"}
                                   << QByteArray("Usage: dravion bridge --config FILE\n\n"
                                                 "Connects to every reader");
    // The arguments are wrong here, but the request for help goes before any complaint about them.
    QTest::newRow("help before everything else")
        << QStringList{"flash", "read", "not a tag", "--help"}
        << QByteArray("Usage: dravion flash read TAG COUNT");
    // The compiler joins the neighbouring literals, so DRAVION_VERSION has to be a string literal.
    QTest::newRow("--version") << QStringList{"--version"}
                               << QByteArray("dravion " DRAVION_VERSION "\n");
}

void tst_Cli::help()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, start);

    CliFixture f;
    // The arguments are passed bare, without what f.args() adds: help has to work without anything
    // being said about a reader.
    const CliResult r = f.run(arguments);
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.startsWith(start), r.out.constData());
}

void tst_Cli::recordTricklingInIsTimedOut_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("gapMs");

    // A record a byte at a time, slower than --timeout as a whole: 25 bytes and 8 bytes.
    QTest::newRow("buffer get") << QStringList{"buffer", "get"} << 150;
    QTest::newRow("buffer clear") << QStringList{"buffer", "clear"} << 400;
}

// Every byte comes well within the timeout of 1000 ms but the record does not: 25 bytes at 150 ms
// take about 3.7 seconds, 8 bytes at 400 ms about 3.2. Each gap is also longer than --idle 100,
// which therefore must not end a record that has begun.
void tst_Cli::recordTricklingInIsTimedOut()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, gapMs);

    Options options;
    options.prefillBuffer = 1;
    options.faults.delivery = Delivery::ByteAtATime;
    options.faults.gap = std::chrono::milliseconds(gapMs);
    CliFixture f(options);
    QVERIFY(f.listening);
    const CliResult r =
        f.run(f.args(arguments + QStringList{"--idle", "100", "--timeout", "1000"}));
    QCOMPARE(r.exitCode, 3);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(r.err, QByteArray("dravion: the reader did not complete a record within 1000 ms\n"));
}

void tst_Cli::captureReplacesFileOnlyWhenLoggedIn_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("envPassword");
    QTest::addColumn<int>("exitCode");
    // Whether the earlier file must be gone afterwards. It is kept until the login has succeeded,
    // so that a failed attempt costs nobody the capture they had.
    QTest::addColumn<bool>("replaced");
    QTest::addColumn<QString>("format");

    for (const QString& format : {QStringLiteral("pcap"), QStringLiteral("dravion")}) {
        QTest::addRow("refused password, %s", qPrintable(format))
            << Setup::Password << QStringLiteral("wrong") << 1 << false << format;
        QTest::addRow("connection refused, %s", qPrintable(format))
            << Setup::NoReader << QString() << 3 << false << format;
        // The connection is lost and the exit code is 3, but the login stood: the new capture
        // takes the file's place with what it had received.
        QTest::addRow("reader closes after the login, %s", qPrintable(format))
            << Setup::Password << QStringLiteral("secret") << 3 << true << format;
    }
}

void tst_Cli::captureReplacesFileOnlyWhenLoggedIn()
{
    QFETCH(Setup, setup);
    QFETCH(QString, envPassword);
    QFETCH(int, exitCode);
    QFETCH(bool, replaced);
    QFETCH(QString, format);

    CliFixture f(optionsFor(setup));
    QVERIFY(f.listening);
    const quint16 port = f.port();
    if (setup == Setup::NoReader)
        f.reader->close();
    // Not reached when the password is refused. Otherwise the reader sends one event and goes
    // away, which gives a capture of a known size.
    QObject::connect(f.reader.get(), &Simulator::clientLoggedIn, f.reader.get(), [&] {
        f.reader->sendEvent(CMD_TAG_EVENT, 1, tag);
        f.reader->closeClients();
    });
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("reader.cap"));
    // Any text will do that is not a capture: it is only compared with itself.
    const QByteArray before = "an earlier capture, kept unless a new one stood";
    {
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(before);
    }
    QProcessEnvironment env = cliEnvironment();
    if (!envPassword.isNull())
        env.insert(QStringLiteral("DRAVION_PASSWORD"), envPassword);
    const CliResult r = f.run({QStringLiteral("capture"), name, QStringLiteral("--format"), format,
                               QStringLiteral("--port"), QString::number(port)},
                              env);
    QCOMPARE(r.exitCode, exitCode);
    QFile file(name);
    QVERIFY(file.open(QIODevice::ReadOnly));
    if (replaced) {
        // Closed here because readCaptureAs() opens the file by its name again.
        file.close();
        const CaptureContents capture = readCaptureAs(format, name, port);
        QCOMPARE(capture.error, QString());
        // One event record of 25 bytes, in both formats counted without their own headers.
        QCOMPARE(capture.bytes().size(), 25);
    } else {
        QCOMPARE(file.readAll(), before);
    }
    // No file of the capture's is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("reader.cap")});
}

void tst_Cli::captureFormats_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("pcap") << QStringLiteral("pcap");
    QTest::newRow("dravion") << QStringLiteral("dravion");
}

// The count must cut inside a read: the 50 records arrive as 1250 bytes, and the capture has to
// hold the first 250 of them, no more.
void tst_Cli::captureCountWritesExactlyTheRecords()
{
    QFETCH(QString, format);
    // 50 events in one write: the capture ends with the 10th record, not with the read.
    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    QByteArray sent;
    QObject::connect(f.reader.get(), &Simulator::clientLoggedIn, f.reader.get(), [&] {
        QByteArray all;
        for (int i = 0; i < 50; ++i) {
            // Built here instead of by the reader, so that all 50 can be handed over as one block
            // of bytes. The numbered tags show that the first ten were kept and not some others.
            all += TagEventRecord::make(CMD_TAG_EVENT, 1, tag + quint64(i)).bytes();
        }
        sent = all;
        f.reader->sendRaw(all);
    });
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("reader.cap"));
    const CliResult r = f.run(f.args({"capture", name, "--format", format, "--count", "10"}));
    QCOMPARE(r.exitCode, 0);
    const CaptureContents capture = readCaptureAs(format, name, f.port());
    QCOMPARE(capture.error, QString());
    QCOMPARE(capture.bytes(), sent.first(10 * 25));
}

void tst_Cli::captureThatCannotGrowEndsOnAWholeChunk()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no file size limit (ulimit -f) to stand for a full disk");
#else
    QFETCH(QString, format);
    // `ulimit -f` stands for a full disk: a chunk that does not fit is taken out again.
    Options options = optionsFor(Setup::Plain);
    options.faults.delivery = Delivery::Paced;
    CliFixture f(options);
    QVERIFY(f.listening);
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("reader.cap"));
    QProcess process;
    // A few events first, far fewer than fit, and the rest once they have been captured: a busy
    // client would otherwise read all at once, a chunk too large for the file from the start.
    QObject::connect(f.reader.get(), &Simulator::clientLoggedIn, f.reader.get(), [&] {
        // 10 events are 250 bytes and fit easily. The whole 2000 come to 50,000, five times what
        // the file may hold, so the limit is certain to be met.
        const auto sendEvents = [&](int count) {
            for (int i = 0; i < count; ++i)
                f.reader->sendEvent(CMD_TAG_EVENT, quint8(i % 2), tag);
        };
        inTwoReads(
            dir, process, f.reader.get(), [sendEvents] { sendEvents(10); },
            [sendEvents] { sendEvents(1990); });
    });
    // Runs in the child before the client is loaded, so the limit binds the client and leaves the
    // test's own files alone. The hard limit is set as well, and a process without privileges
    // cannot raise it again.
    process.setChildProcessModifier([] {
        const rlimit limit{10'000, 10'000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    f.start(process, f.args({"capture", name, "--format", format}));
    const CliResult r = CliFixture::finish(process);
    // By default the system ends a process that passes the limit with SIGXFSZ. The client has to
    // survive that, report the failed write and leave a file that can be read.
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.err, "dravion: capture: cannot write " + name.toUtf8() + ": File too large\n");
    const CaptureContents capture = readCaptureAs(format, name, f.port());
    // An error here would mean a chunk cut in two. The file must hold something, stay within the
    // limit and still be read to its end.
    QCOMPARE(capture.error, QString());
    QVERIFY(capture.bytes().size() > 0);
    QVERIFY(QFileInfo(name).size() <= 10'000);
#endif
}

void tst_Cli::captureKilledLeavesWhatItWrote()
{
    QFETCH(QString, format);
    // A kill leaves no chance to rename: what was written stays beside FILE, under its temporary
    // name, and reads back whole.
    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    QByteArray sent;
    for (int i = 0; i < 20; ++i)
        sent += TagEventRecord::make(CMD_TAG_EVENT, 1, tag + quint64(i)).bytes();
    QObject::connect(f.reader.get(), &Simulator::clientLoggedIn, f.reader.get(),
                     [&] { f.reader->sendRaw(sent); });
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("reader.cap"));
    // Finds the file by the pattern of its temporary name. It answers only if there is exactly
    // one, so an empty string stands for none yet as well as for too many.
    const auto leftBehind = [&dir] {
        const QFileInfoList files =
            QDir(dir.path()).entryInfoList({QStringLiteral("reader.cap.*")}, QDir::Files);
        return files.size() == 1 ? files.first().filePath() : QString();
    };
    QProcess process;
    f.start(process, f.args({"capture", name, "--format", format}));
    // Reads the file again and again while the client still has it open, until all 20 records are
    // in it. Killing the client sooner would leave an unknown part.
    QTRY_VERIFY_WITH_TIMEOUT(!leftBehind().isEmpty() &&
                                 readCaptureAs(format, leftBehind(), f.port()).bytes() == sent,
                             20'000);
    process.kill();
    QVERIFY(process.waitForFinished(20'000));
    // The final name must not exist: it is given at a regular end only, so whoever finds FILE can
    // take it to be finished.
    QVERIFY(!QFileInfo::exists(name));
    const CaptureContents capture = readCaptureAs(format, leftBehind(), f.port());
    QCOMPARE(capture.error, QString());
    QCOMPARE(capture.bytes(), sent);
}

void tst_Cli::closedStandardDescriptorsOpenOnDevNull_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("dravion") << QStringLiteral(DRAVION_PROGRAM) << QStringList{"events"};
    QTest::newRow("dravion-sim") << QStringLiteral(DRAVION_SIM_PROGRAM)
                                 << QStringList{"--port", "0"};
}

// A new file or socket gets the lowest free descriptor. Started without descriptors 0 to 2, a
// program would give them to its connection, and a message to standard error would go to the
// reader. Each must therefore lead to /dev/null.
void tst_Cli::closedStandardDescriptorsOpenOnDevNull()
{
#ifdef Q_OS_WIN
    QSKIP("a program is started with its standard descriptors closed through POSIX fork and exec "
          "only");
#else
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    QProcess process;
    process.setProgram(program);
    // The empty u"" makes the compiler join the program's narrow literal to it as one of 16-bit
    // characters, which QString compares directly. Only the client gets the arguments that lead to
    // the reader.
    process.setArguments(program == u"" DRAVION_PROGRAM ? f.args(arguments) : arguments);
    process.setChildProcessModifier([] {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
    });
    process.start();
    QVERIFY(process.waitForStarted());
    // A client that has connected has its startup behind it. The simulator has no such sign, and
    // the waits in the loop below are enough for it.
    if (program == u"" DRAVION_PROGRAM)
        QTRY_VERIFY_WITH_TIMEOUT(f.reader->clientCount() > 0, 20'000);
    for (int fd = 0; fd <= 2; ++fd)
        QTRY_COMPARE_WITH_TIMEOUT(
            QFileInfo(QStringLiteral("/proc/%1/fd/%2").arg(process.processId()).arg(fd))
                .symLinkTarget(),
            QStringLiteral("/dev/null"), 20'000);
    // Both programs would run on without end, so they are ended by force and their exit code is
    // not looked at.
    process.kill();
    process.waitForFinished();
#endif
}

void tst_Cli::unwritableOutput_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("help") << QStringList{"--help"};
    QTest::newRow("flash read") << QStringList{"flash", "read", tagArg, "4"};
    QTest::newRow("buffer get") << QStringList{"buffer", "get"};
}

// Every write to /dev/full fails as on a full disk. The error may show only when the buffered text
// is written out at the end, and must still become exit code 2, even for the help text.
void tst_Cli::unwritableOutput()
{
#ifdef Q_OS_WIN
    QSKIP("writes to /dev/full, a Linux device (the system names the failure otherwise there too)");
#else
    QFETCH(QStringList, arguments);

    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    QVERIFY(f.reader->enterTag(tag));
    QProcess process;
    process.setStandardOutputFile(QStringLiteral("/dev/full"));
    f.start(process, f.args(arguments));
    const CliResult r = CliFixture::finish(process);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.err, QByteArray("dravion: cannot write the output: No space left on device\n"));
#endif
}

// SIGHUP is sent first and SIGTERM right after it. A client that had put its own handler in place
// of the ignored hangup would end by SIGHUP; the exit code tells which of the two it was.
void tst_Cli::hangupIgnoredAtStartIsKept()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no SIGHUP; a closed console is tested by `interrupted`");
#else
    // Started by nohup: a closed terminal does not end the command. The SIGTERM after it does,
    // by itself, with everything written.
    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    QObject::connect(f.reader.get(), &Simulator::clientLoggedIn, f.reader.get(),
                     [&] { f.reader->enterTag(tag); });
    QProcess process;
    OutputCollector collected(process);
    // An ignored signal stays ignored across exec, which is how nohup works. Setting it in the
    // child leaves the test's own handling as it was.
    process.setChildProcessModifier([] { ::signal(SIGHUP, SIG_IGN); });
    f.start(process, f.args({"tags", "--list"}));
    QTRY_COMPARE_WITH_TIMEOUT(lineCount(collected.out), 1, 30'000);
    ::kill(pid_t(process.processId()), SIGHUP);
    ::kill(pid_t(process.processId()), SIGTERM);
    const CliResult r = CliFixture::finish(process);
    QVERIFY(r.finished);
    QCOMPARE(r.status, QProcess::CrashExit);
    QCOMPARE(r.exitCode, SIGTERM);
    // The list at the end shows that SIGTERM still went the orderly way and did not simply cut the
    // client off.
    QCOMPARE(collected.out + r.out, "+ 71605F4E3D2C1B0A\n71605F4E3D2C1B0A\n");
#endif
}

// A client that only notes the signal and goes on writing would hang here for good. The blocked
// write has to be given up, and the process must still end by the signal.
void tst_Cli::signalEndsABlockedOutput()
{
    // Far more than the pipe holds, and nobody reads it: the write blocks until the signal.
    Options options;
    options.prefillBuffer = 50'000;
    options.bufferLimit = 50'000;
    CliFixture f(options);
    QVERIFY(f.listening);
    OutputPipe pipe;
    QProcess process;
    pipe.attach(process);
    f.start(process, f.args({"buffer", "get"}));
    pipe.closeWriteEnd();
    // Asked of the pipe itself, since its size is the system's choice. With 65,536 bytes, for
    // example, the test goes on once more than 61,440 are waiting.
    const int capacity = pipe.capacity();
    // Full but for a page: a write of the next lines no longer fits.
    QTRY_VERIFY_WITH_TIMEOUT(pipe.waiting() > capacity - 4096, 30'000);
#ifdef Q_OS_WIN
    // Ctrl+Break, Windows' SIGTERM.
    if (const QString why = deliverConsoleEvent(process, CTRL_BREAK_EVENT); !why.isEmpty()) {
        // Ends the blocked client before the failure is reported; by itself it would go on waiting
        // for someone to read.
        process.kill();
        QFAIL(qPrintable(why));
    }
#else
    ::kill(pid_t(process.processId()), SIGTERM);
#endif
    // The time limit is the test: nobody empties the pipe in the meantime, so a client that is
    // still waiting for room is not finished by then.
    const CliResult r = CliFixture::finish(process, 20'000);
    QVERIFY2(r.finished, "the signal did not end the program");
    QCOMPARE(r.status, QProcess::CrashExit);
#ifdef Q_OS_WIN
    QCOMPARE(r.exitCode, int(STATUS_CONTROL_C_EXIT));
#else
    QCOMPARE(r.exitCode, SIGTERM);
#endif
}

void tst_Cli::outputPastTheFileSizeLimit()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no file size limit (ulimit -f)");
#else
    Options options;
    options.prefillBuffer = 2000;
    options.bufferLimit = 2000;
    CliFixture f(options);
    QVERIFY(f.listening);
    QTemporaryDir dir;
    QProcess process;
    process.setStandardOutputFile(dir.filePath(QStringLiteral("out")));
    process.setChildProcessModifier([] {
        // 2000 lines of 63 characters are 126,000 bytes, far past the 4096 allowed. As with the
        // capture, it must come to an error message and not to a death by SIGXFSZ.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    f.start(process, f.args({"buffer", "get"}));
    const CliResult r = CliFixture::finish(process);
    QCOMPARE(r.status, QProcess::NormalExit); // not killed by SIGXFSZ
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.err, QByteArray("dravion: cannot write the output: File too large\n"));
#endif
}

void tst_Cli::passwordFromAFifoWithoutWriter_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("dravion") << QStringLiteral(DRAVION_PROGRAM)
                             << QStringList{"buffer", "get", "--timeout", "300"};
    QTest::newRow("dravion-sim") << QStringLiteral(DRAVION_SIM_PROGRAM)
                                 << QStringList{"--port", "0"};
}

// Opening a FIFO for reading normally waits until somebody opens it for writing, and here nobody
// does. Both programs must give up by themselves and say so in one line.
void tst_Cli::passwordFromAFifoWithoutWriter()
{
#ifdef Q_OS_WIN
    QSKIP("needs a named pipe of POSIX (mkfifo)");
#else
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("password"));
    // mkfifo() takes the path in the file system's encoding, hence encodeName(). The mode leaves
    // the FIFO to the user alone.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments + QStringList{"--password-file", fifo});
    process.start();
    const CliResult r = CliFixture::finish(process, 30'000);
    QVERIFY2(r.finished, "the password file blocked the program");
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("no password came within"), r.err.constData());
    QCOMPARE(lineCount(r.err), 1);
#endif
}

// The simulator applies the same rules to a password file as the client: first line, at most 1024
// bytes, valid UTF-8, inside Windows-1252.
void tst_Cli::simulatorPasswordFile_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QByteArray>("error");

    QTest::newRow("empty") << QByteArray() << QByteArray("the first line is empty");
    QTest::newRow("empty first line")
        << QByteArray("\nsecret\n") << QByteArray("the first line is empty");
    QTest::newRow("too long") << QByteArray(1025, 'x')
                              << QByteArray("the first line is longer than 1024 bytes");
    // C3 wants a second byte of its sequence and gets the line end instead.
    QTest::newRow("not UTF-8") << QByteArray("secr\xC3\n")
                               << QByteArray("the password is not valid UTF-8");
    // C4 81 is the valid UTF-8 form of U+0101, a character Windows-1252 does not have. The fault
    // is thus found one step later than in the row before.
    QTest::newRow("outside the code page")
        << QByteArray("p\xC4\x81ss\n") << QByteArray("outside the Windows-1252 code page");
}

void tst_Cli::simulatorPasswordFile()
{
    QFETCH(QByteArray, contents);
    QFETCH(QByteArray, error);

    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("password")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
    file.close();
    QProcess process;
    process.setProgram(QStringLiteral(DRAVION_SIM_PROGRAM));
    process.setArguments({"--port", "0", "--password-file", file.fileName()});
    process.start();
    const CliResult r = CliFixture::finish(process, 30'000);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.out, QByteArray());
    // The simulator names the option in its message and keeps to one line, and the exit code 2 is
    // the same as the client's.
    QVERIFY2(r.err.startsWith("dravion-sim: --password-file: ") && r.err.contains(error) &&
                 lineCount(r.err) == 1,
             r.err.constData());
}

void tst_Cli::completionInBash_data()
{
    QTest::addColumn<QStringList>("words"); // as bash splits them, the last one being completed
    QTest::addColumn<QStringList>("replies");

    QTest::newRow("commands") << QStringList{"dravion", ""}
                              << QStringList{"events", "buffer",  "tags",
                                             "flash",  "capture", "bridge"};
    QTest::newRow("second word") << QStringList{"dravion", "buffer", ""}
                                 << QStringList{"get", "clear"};
    QTest::newRow("options of a command")
        << QStringList{"dravion", "tags", "--l"} << QStringList{"--list"};
    // The option --idle and its value 5 must both be stepped over, so that "buffer get" is still
    // seen as the command.
    QTest::newRow("options after a valued option")
        << QStringList{"dravion", "buffer", "get", "--idle", "5", "--id"} << QStringList{"--idle"};
    QTest::newRow("record formats")
        << QStringList{"dravion", "events", "--format", ""} << QStringList{"line", "csv", "jsonl"};
    QTest::newRow("flash formats")
        << QStringList{"dravion", "flash", "read", "--format", "r"} << QStringList{"raw"};
    // Bash breaks words at the equals sign too, so "--format=" arrives as two words and
    // "--format=c" as three. The completion has to join them in its mind to offer the formats.
    QTest::newRow("after --format=")
        << QStringList{"dravion", "events", "--format", "="} << QStringList{"line", "csv", "jsonl"};
    QTest::newRow("capture formats") << QStringList{"dravion", "capture", "x.cap", "--format", ""}
                                     << QStringList{"pcap", "dravion"};
    QTest::newRow("after --format=c")
        << QStringList{"dravion", "events", "--format", "=", "c"} << QStringList{"csv"};
    // The 5 after the equals sign is the value of --port. Taken for the command, it would leave
    // nothing to complete "c" with.
    QTest::newRow("command after --option=value")
        << QStringList{"dravion", "--port", "=", "5", "buffer", "c"} << QStringList{"clear"};
}

void tst_Cli::completionInBash()
{
#ifdef Q_OS_WIN
    QSKIP("the bash completion is made by a tool of the build machine; a Windows build has none");
#else
    QFETCH(QStringList, words);
    QFETCH(QStringList, replies);

    QStringList quoted;
    // Single quotes keep an empty word and the equals sign as words of their own. The words in the
    // rows hold no single quote, which would end the quoting.
    for (const QString& word : words)
        quoted << QLatin1Char('\'') + word + QLatin1Char('\'');
    // Does what bash does at the Tab key: loads the completion, sets the words and the index of
    // the one under the cursor, calls the function and prints its replies one to a line. Exit code
    // 9 stands for a completion file that could not be loaded.
    const QString script =
        QStringLiteral("source '%1' || exit 9\nCOMP_WORDS=(%2)\nCOMP_CWORD=%3\n%4\n"
                       "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
            .arg(QStringLiteral(DRAVION_COMPLETION), quoted.join(u' '))
            .arg(words.size() - 1)
            .arg(QStringLiteral("_dravion"));
    QProcess bash;
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), script});
    const CliResult r = CliFixture::finish(bash);
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.exitCode, 0);
    QStringList got = QString::fromUtf8(r.out).split(u'\n', Qt::SkipEmptyParts);
    // The order is compared as well as the words.
    QCOMPARE(got, replies);
#endif
}
void tst_Cli::reconnect_data()
{
    QTest::addColumn<bool>("reset");

    QTest::newRow("reader closes") << false;
    QTest::newRow("reader resets") << true;
}

void tst_Cli::reconnect()
{
    QFETCH(bool, reset);
    // Wine does not pass a reset on to the program, so there the row could only run into its
    // timeout.
    if (reset && support::underWine())
        QSKIP(support::wineMissesResets);

    // Three connections: the reader drops the first two, after one event each where it closes
    // (a reset takes what is still on its way with it: the event comes on the last one alone).
    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    int logins = 0;
    QObject::connect(f.reader.get(), &Simulator::clientLoggedIn, f.reader.get(), [&] {
        ++logins;
        // After a reset the receiver may throw away what it has not read yet. An event sent just
        // before it might or might not be printed, so in that row it is sent on the last
        // connection alone.
        if (!reset || logins == 3)
            f.reader->sendEvent(CMD_TAG_EVENT, 1, tag + quint64(logins));
        if (logins < 3) {
            if (reset)
                f.reader->resetClients();
            else
                f.reader->closeClients();
        }
    });
    // The count ends the run in both rows: one event from each of the three connections, or the
    // single one of the third.
    const int records = reset ? 1 : 3;
    const CliResult r = f.run(
        f.args({"events", "--reconnect", "--count", QString::number(records), "--format", "csv"}));
    QCOMPARE(r.exitCode, 0);
    const QList<QByteArray> lines = r.out.split('\n');
    // A second header in the middle would make the CSV unreadable for most tools. Header, records
    // and the empty piece after the last line end make records + 2.
    QCOMPARE(lines.size(), records + 2); // one header for the whole run, the records, the end
    QCOMPARE(lines.value(0),
             QByteArray("init,cmd,length,action,tag,timestamp,timestamp_value,filterset,received"));
    // Each drop noted, then each return. (A reset may reach the client before its connection
    // is reported as standing: then the reset is not seen as a drop of its own.)
    const QList<QByteArray> notes = r.err.split('\n');
    // Two drops with two notes each are four lines, and split() adds an empty piece after the last
    // line end.
    if (!reset)
        QVERIFY2(notes.size() == 5, r.err.constData());
    // An odd number of pieces means an even number of notes: a drop without a return, or the other
    // way round, is noticed here.
    QVERIFY2(notes.size() % 2 == 1, r.err.constData());
    const QString peer = QStringLiteral("127.0.0.1:%1").arg(f.port());
    for (qsizetype i = 0; i + 1 < notes.size(); i += 2) {
        QVERIFY2(notes.value(i).contains("; connecting again in "), notes.value(i).constData());
        QCOMPARE(QString::fromUtf8(notes.value(i + 1)),
                 QStringLiteral("dravion: connected to %1 again").arg(peer));
    }
}

void tst_Cli::reconnectAfterARefusedConnect()
{
    // Nothing listens at first: the client waits and tries again until the reader is there.
    quint16 port = 0;
    {
        // Used only to get a port number that is free on this machine. The probe and its reader
        // end with the block, so that the client then finds nobody there.
        CliFixture probe;
        QVERIFY(probe.listening);
        port = probe.port();
    }
    QProcess process;
    process.setProgram(QStringLiteral(DRAVION_PROGRAM));
    process.setArguments(
        {"events", "--reconnect", "--count", "1", "--port", QString::number(port)});
    process.setProcessEnvironment(cliEnvironment());
    // Standard error is collected while the client runs, because the test waits for a note in it.
    // The rest comes with the result, so the last check looks at both together.
    QByteArray err;
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&] { err += process.readAllStandardError(); });
    process.start();
    QTRY_VERIFY_WITH_TIMEOUT(err.contains("connecting again"), 20'000);
    QVERIFY2(err.startsWith("dravion: cannot connect to 127.0.0.1:"), err.constData());

    // Listens on exactly the port the client keeps trying, which is why the reader is built here
    // with address and port set.
    Options options = optionsFor(Setup::Plain);
    options.address = QHostAddress(QHostAddress::LocalHost);
    options.port = port;
    Simulator reader(options);
    QVERIFY(reader.listen());
    QObject::connect(&reader, &Simulator::clientLoggedIn, &reader,
                     [&] { reader.sendEvent(CMD_TAG_EVENT, 1, tag); });
    const CliResult r = CliFixture::finish(process);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(lineCount(r.out), 1);
    // The note says "connected" without "again", since there was no connection before this one.
    QVERIFY2((err + r.err)
                 .contains("dravion: connected to 127.0.0.1:" + QByteArray::number(port) + "\n"),
             (err + r.err).constData());
}

// A refused password will be refused the next time too. Despite --reconnect the client ends at
// once with exit code 1, and prints no list, as it has seen nothing of the field.
void tst_Cli::reconnectEndsAtARefusedPassword()
{
    CliFixture f(optionsFor(Setup::Password));
    QVERIFY(f.listening);
    QProcessEnvironment env = cliEnvironment();
    env.insert(QStringLiteral("DRAVION_PASSWORD"), QStringLiteral("wrong"));
    const CliResult r = f.run(f.args({"tags", "--reconnect", "--list"}), env);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(r.err, QByteArray("dravion: the reader refused the password\n"));
}

void tst_Cli::captureKeepsOneFileAcrossReconnects()
{
    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    QByteArray sent;
    QObject::connect(f.reader.get(), &Simulator::wrote, f.reader.get(),
                     [&](int, const QByteArray& bytes) { sent += bytes; });
    int logins = 0;
    QObject::connect(f.reader.get(), &Simulator::clientLoggedIn, f.reader.get(), [&] {
        // The number is raised only after the event has been sent: the first connection carries
        // `tag`, the second `tag` + 1, and then the count of 2 is reached.
        f.reader->sendEvent(CMD_TAG_EVENT, 1, tag + quint64(logins));
        if (++logins < 2)
            f.reader->closeClients();
    });
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("reader.cap"));
    const CliResult r =
        f.run(f.args({"capture", name, "--format", "dravion", "--reconnect", "--count", "2"}));
    QCOMPARE(r.exitCode, 0);
    const CaptureContents capture = readCapture(name);
    QCOMPARE(capture.error, QString());
    // The records of both connections stand one after the other in a single file. Two of 25 bytes
    // make 50, with nothing between them to mark the break.
    QCOMPARE(capture.bytes(), sent);
    QCOMPARE(capture.bytes().size(), 50);
}

void tst_Cli::keepAlive_data()
{
    QTest::addColumn<QStringList>("options");
    // Half the value of the option: the first probe goes out after half the time, and the other
    // half is left for probes that get no answer.
    QTest::addColumn<int>("idleSeconds"); // 0: no keep-alive

    QTest::newRow("default: about a minute") << QStringList{} << 30;
    QTest::newRow("--keepalive 10") << QStringList{"--keepalive", "10"} << 5;
    QTest::newRow("--keepalive 0: off") << QStringList{"--keepalive", "0"} << 0;
}

void tst_Cli::keepAlive()
{
    // The kernel's table of TCP sockets shows the keep-alive timer of the client's connection.
    // That a reader gone without a word is then noticed needs a path that drops packets, which a
    // test without privileges cannot make.
    QFETCH(QStringList, options);
    QFETCH(int, idleSeconds);

    CliFixture f(optionsFor(Setup::Plain));
    QVERIFY(f.listening);
    QProcess process;
    f.start(process, f.args(QStringList{"events"} + options));
    QTRY_VERIFY_WITH_TIMEOUT(f.reader->clientCount() > 0, 20'000);
    const QByteArray remote =
        QByteArray("0100007F:") + QByteArray::number(f.port(), 16).toUpper().rightJustified(4, '0');
    QByteArray timer;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QFile table(QStringLiteral("/proc/net/tcp"));
            if (!table.open(QIODevice::ReadOnly))
                return false;
            for (const QByteArray& line : table.readAll().split('\n')) {
                // The columns of the table, counted from 0: 2 is the remote address, 3 the state,
                // with 01 for an established connection, and 5 the active timer with the time it
                // has left.
                const QList<QByteArray> fields = line.simplified().split(' ');
                if (fields.size() > 5 && fields.at(2) == remote && fields.at(3) == "01")
                    timer = fields.at(5);
            }
            // A timer beginning with 02 is the keep-alive. Just after the connection another one
            // may be running, so the look is repeated until it has given way.
            return !timer.isEmpty() && (idleSeconds == 0 || timer.startsWith("02:"));
        }(),
        20'000);
    process.kill();
    process.waitForFinished();
    // Without keep-alive, 00 is expected: no timer is running on the connection.
    if (idleSeconds == 0) {
        QVERIFY2(timer.startsWith("00:"), timer.constData());
        return;
    }
    // The time left to the first probe, in hundredths of a second.
    const qint64 left = timer.mid(3).toLongLong(nullptr, 16);
    // The look may come late, so up to five seconds may have passed already. For 30 seconds,
    // values above 2500 and up to 3000 are accepted; for 5 seconds, above 0 and up to 500.
    QVERIFY2(left <= idleSeconds * 100 && left > (idleSeconds - 5) * 100, timer.constData());
}

void tst_Cli::notes_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("err"); // a line of it, or all of it when it starts "="

    QTest::newRow("clear without an answer")
        << Setup::Silent << QStringList{"buffer", "clear", "--idle", "100"}
        << QByteArray("=dravion: no answer to the clear buffer within 100 ms (a reader need not "
                      "answer)\n");
    // The equals sign alone demands an empty standard error: --quiet silences the note that would
    // otherwise report the missing answer.
    QTest::newRow("--quiet: no note")
        << Setup::Silent << QStringList{"buffer", "get", "--idle", "100", "--quiet"}
        << QByteArray("=");
    // The expected text begins in the middle of a line, so what stands in front of it is left
    // open. The bytes are those of an 8-byte head, command 0x0301.
    QTest::newRow("--verbose: the request")
        << Setup::Plain << QStringList{"buffer", "get", "--idle", "100", "--verbose"}
        << QByteArray(" sent 00 00 00 00 01 03 08 00\n");
    QTest::newRow("--verbose: the answer")
        << Setup::Plain << QStringList{"buffer", "get", "--idle", "100", "-v"}
        << QByteArray(" received 00 00 00 00 01 03 19 00 01 0A 1B 2C 3D 4E 5F 60 71 10 00 00 00 00 "
                      "00 00 00\n");
}

void tst_Cli::notes()
{
    QFETCH(Setup, setup);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, err);

    CliFixture f(optionsFor(setup));
    QVERIFY(f.listening);
    f.reader->enterTag(tag);
    const CliResult r = f.run(f.args(arguments));
    QCOMPARE(r.exitCode, 0);
    // The equals sign is a mark of this table and not part of the text; mid(1) takes it off before
    // the comparison.
    if (err.startsWith('='))
        QCOMPARE(r.err, err.mid(1));
    else
        QVERIFY2(r.err.contains(err), r.err.constData());
}
void tst_Cli::bufferFirstAcrossReconnects()
{
    // Before the first connection one event is buffered; on each connection one goes out live
    // (and into the buffer) once the client asked for the buffer; during each drop one more is
    // buffered. Four connections: every event once, none twice.
    Options options = optionsFor(Setup::Plain);
    // Every event gets a time of its own, counted up from 0x101. With the standing clock, two
    // records could differ in nothing but the tag.
    auto time = std::make_shared<quint64>(0x100);
    options.clock = [time] { return ++*time; };
    CliFixture f(options);
    QVERIFY(f.listening);
    QList<quint64> made;
    // Numbers the tags in the order they are made, so `made` is sorted from the start and a
    // missing or doubled event can be named by its number.
    const auto enter = [&] {
        const quint64 id = tag + quint64(made.size());
        made << id;
        QVERIFY(f.reader->enterTag(id));
    };
    enter();
    int connections = 0;
    QObject::connect(f.reader.get(), &Simulator::recordReceived, f.reader.get(),
                     [&](int, const QByteArray& record) {
                         if (structCmdOf(record) != CMD_GET_BUFFER)
                             return;
                         // The event is made between the request and the answer, so it goes out
                         // live and is in the buffer as well. The client has to notice that both
                         // are the same event.
                         enter();
                         // The first three connections are cut here, before their answers can be
                         // relied on; the fourth stays and completes the count.
                         if (++connections < 4)
                             f.reader->closeClients();
                     });
    QObject::connect(f.reader.get(), &Simulator::clientDisconnected, f.reader.get(),
                     [&] { enter(); });
    const CliResult r = f.run(f.args({"events", "--buffer-first", "--reconnect", "--count", "8"}));
    QCOMPARE(r.exitCode, 0);
    QList<quint64> printed;
    // Takes the tag out of each line: it starts at character 26, after four columns of 8, 4, 4 and
    // 2 digits with two blanks behind each.
    for (const QByteArray& line : r.out.split('\n'))
        if (!line.isEmpty())
            printed << line.mid(26, 16).toULongLong(nullptr, 16);
    QCOMPARE(printed.size(), 8);
    // Live events may be printed before buffered ones, so the order is not part of this test.
    // Sorted, the list must be exactly the one made.
    std::sort(printed.begin(), printed.end());
    // One event before the start, four live ones and three during the drops make eight. The
    // client's own leaving makes another, which nobody is there to print; first(8) leaves it out.
    QCOMPARE(printed, made.first(8));
}
void tst_Cli::standardInputAsAFile_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");

    QTest::newRow("--file -") << QStringList{"flash", "write", tagArg, "--file", "-"}
                              << QByteArray("AB") << 0 << QByteArray("Write process OK!\n");
    QTest::newRow("--password-file -") << QStringList{"buffer", "clear", "--password-file", "-"}
                                       << QByteArray("secret\n") << 0 << QByteArray();
    QTest::newRow("--password-file -, wrong")
        << QStringList{"buffer", "clear", "--password-file", "-"} << QByteArray("wrong\n") << 1
        << QByteArray();
}

void tst_Cli::standardInputAsAFile()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);

    // The write needs no password, while for the others the password is the point, so the kind of
    // reader follows from the command.
    CliFixture f(optionsFor(arguments.first() == u"flash" ? Setup::Plain : Setup::Password));
    QVERIFY(f.listening);
    QVERIFY(f.reader->enterTag(tag));
    QProcess process;
    f.start(process, f.args(arguments));
    process.write(input);
    // Gives the client the end of its input. Without it, a read up to the end of the file would go
    // on waiting.
    process.closeWriteChannel();
    const CliResult r = CliFixture::finish(process);
    QCOMPARE(r.exitCode, exitCode);
    QCOMPARE(r.out, out);
    // The data of a write begins after the first 20 bytes of the request, so these two are what
    // came through standard input.
    if (arguments.first() == u"flash")
        QCOMPARE(f.received.value(0).mid(20, 2), QByteArray("AB"));
}

// The message differs from that for a wrong password, because the remedy does: it names the two
// ways to give one. Standard input is a pipe here, so there is no terminal to ask at.
void tst_Cli::noPasswordGiven()
{
    CliFixture f(optionsFor(Setup::Password));
    QVERIFY(f.listening);
    const CliResult r = f.run(f.args({"buffer", "get"}));
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.err, QByteArray("dravion: the reader refused the client: no password was given "
                               "(use --password-file or DRAVION_PASSWORD)\n"));
}

void tst_Cli::passwordPrompt_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<bool>("stdinIsTerminal");
    // A null value says two things: nothing is typed, and the word "Password" must not appear on
    // the terminal.
    QTest::addColumn<QByteArray>("typed"); // null: no prompt is expected
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("shown");

    // An empty buffer in CSV: the header alone.
    const QByteArray header = "init,cmd,length,action";
    QTest::newRow("typed after the refusal, not echoed")
        << Setup::Password << true << QByteArray("secret") << 0 << header;
    QTest::newRow("typed wrong: refused, not asked again")
        << Setup::Password << true << QByteArray("wrong") << 1
        << QByteArray("dravion: the reader refused the password");
    QTest::newRow("standard input not a terminal: no prompt")
        << Setup::Password << false << QByteArray() << 1
        << QByteArray("no password was given (use --password-file or DRAVION_PASSWORD)");
    QTest::newRow("a reader without a password: no prompt")
        << Setup::Plain << true << QByteArray() << 0 << header;
}

#ifndef Q_OS_WIN
namespace {

// The client on a pseudo-terminal of its own, its controlling terminal, as a person runs it; the
// shell around it tells the exit code on the terminal (the test's own child handling, QProcess's,
// may take the child's end before waitpid() here could).
struct ClientOnTerminal
{
    pid_t pid = -1; // the shell's, and the process group's of both
    int terminal = -1;
    QByteArray seen;

    // `script` runs the client as "$0" "$@" and tells its exit code.
    ClientOnTerminal(CliFixture& f, const QStringList& arguments, const char* shell,
                     const char* script)
    {
        // After -c and the script, the shell takes the next word as $0 and the rest as "$@". The
        // client's path and arguments thus reach the script as they are, without any quoting.
        QList<QByteArray> words{shell, "-c", script, DRAVION_PROGRAM};
        for (const QString& word : f.args(arguments))
            words << word.toLocal8Bit();
        QList<QByteArray> variables;
        const QProcessEnvironment env = cliEnvironment();
        for (const QString& variable : env.toStringList())
            variables << variable.toLocal8Bit();
        // execve() wants arrays of plain pointers closed by a null. They point into `words` and
        // `variables`, which must therefore not change any more. All of it is built before the
        // fork, so that the child has nothing left to allocate.
        std::vector<char*> argv;
        for (QByteArray& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (QByteArray& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        // forkpty() gives the child a new session with the pseudo-terminal as its controlling
        // terminal and its standard descriptors. The parent gets the other side in `terminal`.
        pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        // Without blocking, take() can return as soon as nothing more is there, which the repeated
        // waits of the tests need.
        if (pid > 0)
            ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    }
    // Closing this side hangs up the terminal for whatever still runs on it, so a test that gives
    // up early does not need to end the client itself.
    ~ClientOnTerminal()
    {
        if (terminal >= 0)
            ::close(terminal);
    }
    // What the terminal shows, taken so far.
    const QByteArray& take()
    {
        char bytes[4096];
        // Ends when nothing is waiting, and also on the error Linux gives once the other side has
        // been closed by its last user. `seen` keeps everything, so a later check can look back.
        for (ssize_t n; (n = ::read(terminal, bytes, sizeof bytes)) > 0;)
            seen.append(bytes, n);
        return seen;
    }
    // True only if all keys were accepted at once; a part of a password would give a misleading
    // refusal.
    bool type(const QByteArray& keys) const
    {
        return ::write(terminal, keys.constData(), std::size_t(keys.size())) == keys.size();
    }
    // Asks the terminal for its present mode. This side and the client's share it, so it shows
    // what the client has set.
    bool echoes() const
    {
        termios mode = {};
        return ::tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & ECHO);
    }
};

} // namespace
#endif

void tst_Cli::passwordPrompt()
{
#ifdef Q_OS_WIN
    QSKIP("the console prompt has no pseudo-terminal to be tested through");
#else
    QFETCH(Setup, setup);
    QFETCH(bool, stdinIsTerminal);
    QFETCH(QByteArray, typed);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, shown);

    CliFixture f(optionsFor(setup));
    QVERIFY(f.listening);
    // In the third row standard input is /dev/null although there is a controlling terminal. The
    // client must go by its standard input and may not turn to the terminal behind it.
    ClientOnTerminal client(f, {"buffer", "get", "--format", "csv"}, "/bin/sh",
                            stdinIsTerminal ? "\"$0\" \"$@\"; echo \"exit code $?.\""
                                            : "\"$0\" \"$@\" </dev/null; echo \"exit code $?.\"");
    QVERIFY(client.pid >= 0);
    const QByteArray prompt =
        "Password for the reader at 127.0.0.1:" + QByteArray::number(f.port());
    // Keys are sent only after the prompt has appeared. Typed earlier, they would be echoed by the
    // terminal before the client has turned the echo off.
    if (!typed.isNull()) {
        QTRY_VERIFY_WITH_TIMEOUT(client.take().contains(prompt), 30'000);
        QVERIFY(client.type(typed + '\n'));
    }
    // The full stop closes the number, so a code that has only partly arrived cannot match.
    const QRegularExpression end(QStringLiteral("exit code (\\d+)\\."));
    QRegularExpressionMatch ended;
    QTRY_VERIFY2_WITH_TIMEOUT((ended = end.match(QString::fromLatin1(client.take()))).hasMatch(),
                              client.seen.constData(), 30'000);
    QCOMPARE(ended.captured(1).toInt(), exitCode);
    QVERIFY2(client.seen.contains(shown), client.seen.constData());
    // With nothing typed there must have been no prompt at all. Otherwise the password itself must
    // not be found anywhere in what the terminal showed.
    if (typed.isNull())
        QVERIFY2(!client.seen.contains("Password"), client.seen.constData());
    else
        QVERIFY2(!client.seen.contains(typed), client.seen.constData());
#endif
}

// Ctrl+Z at the prompt, as at a shell with job control: while the client is stopped, the
// terminal echoes again (the shell shows what is typed; stty tells it here); `fg` continues it,
// the echo goes off and the prompt shows again, and the password typed then is taken without an
// echo.
void tst_Cli::passwordPromptStoppedAndContinued()
{
#ifdef Q_OS_WIN
    QSKIP("the console prompt has no pseudo-terminal to be tested through");
#else
    if (!QFileInfo::exists(QStringLiteral("/bin/bash")))
        QSKIP("no bash to run the client as a job");
    CliFixture f(optionsFor(Setup::Password));
    QVERIFY(f.listening);
    // "set -m" switches on job control, which a shell running a script does not have by itself:
    // Ctrl+Z then stops the client alone and fg can continue it. The stty line puts each setting
    // on a line of its own and keeps just "echo" or "-echo".
    ClientOnTerminal client(f, {"buffer", "get", "--format", "csv"}, "/bin/bash",
                            "set -m; \"$0\" \"$@\"; "
                            "echo \"stopped: $(stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e "
                            "-echo).\"; fg >/dev/null; echo \"exit code $?.\"");
    QVERIFY(client.pid >= 0);
    const QByteArray prompt =
        "Password for the reader at 127.0.0.1:" + QByteArray::number(f.port());
    QTRY_VERIFY_WITH_TIMEOUT(client.take().contains(prompt), 30'000);
    QVERIFY(!client.echoes());

    QVERIFY(client.type("\x1A")); // Ctrl+Z, the terminal's suspend character
    // Everything shown since the start is kept, so the second prompt is found by counting to two.
    QTRY_VERIFY2_WITH_TIMEOUT(client.take().count(prompt) == 2, client.seen.constData(), 30'000);
    QVERIFY2(client.seen.contains("stopped: echo."), client.seen.constData());
    // The echo has to be off again after the stop, during which the shell had it on. Otherwise the
    // password typed next would be readable.
    QVERIFY(!client.echoes());

    QVERIFY(client.type("secret\n"));
    QTRY_VERIFY2_WITH_TIMEOUT(client.take().contains("exit code 0."), client.seen.constData(),
                              30'000);
    QVERIFY2(!client.seen.contains("secret"), client.seen.constData());
    QVERIFY2(client.seen.contains("init,cmd,length,action"), client.seen.constData());
#endif
}

void tst_Cli::toolsReadTheValues_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments"); // FILE stands for the output's file
    QTest::addColumn<QByteArray>("expected");

    // Each prints the first record's tag, length and action as it read them: csvkit types a
    // column of 0 and 1 as booleans (true: entered) and numbers as decimals (25.0).
    QTest::newRow("csvkit") << "csv"
                            << "csvjson" << QStringList{"--stream", "FILE"}
                            << QByteArray("\"tag\": \"0x0000000000001E05\"|\"length\": 25.0|"
                                          "\"action\": true|\"timestamp\": \"0x00000000000019\"");
    QTest::newRow("sqlite3") << "csv"
                             << "sqlite3"
                             << QStringList{":memory:", "-cmd", ".import --csv FILE t",
                                            "select tag, length + 0, action + 0, typeof(tag) "
                                            "from t limit 1"}
                             << QByteArray("0x0000000000001E05|25|1|text");
    // Debian's Python, where python3-pandas is.
    QTest::newRow("pandas") << "csv"
                            << "/usr/bin/python3"
                            << QStringList{"-c",
                                           "import pandas, sys\n"
                                           "d = pandas.read_csv(sys.argv[1])\n"
                                           "print(repr(d.tag[0]), d.length[0], d.action[0], "
                                           "d.timestamp_value[0], d.dtypes['tag'])",
                                           "FILE"}
                            << QByteArray("'0x0000000000001E05' 25 1 25 object");
    // The entry alone passes the select, so one line comes out. The 24 is the length of the moment
    // of receipt, as in 2001-02-03T04:05:06.789Z. The tag stays a string without a prefix because
    // JSON has marked it as one.
    QTest::newRow("jq") << "jsonl"
                        << "jq"
                        << QStringList{"-c",
                                       "select(.action == 1) | [.tag, .length, "
                                       ".timestamp_value, (.received | length)]",
                                       "FILE"}
                        << QByteArray("[\"0000000000001E05\",25,25,24]");
}

void tst_Cli::toolsReadTheValues()
{
    QFETCH(QString, format);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);
    // These tools are not needed to build or use the client, so a machine without one skips the
    // row and does not fail.
    if (QStandardPaths::findExecutable(program).isEmpty())
        QSKIP("the tool is not installed (scripts/install-deps installs it)");

    Options options;
    // 0x19 is 25, the value the rows expect for timestamp_value. The record's length happens to be
    // 25 as well.
    options.clock = [] { return quint64(0x19); };
    CliFixture f(options);
    QVERIFY(f.listening);
    QVERIFY(f.reader->enterTag(0x1E05)); // reads as 1E05, a number, without a prefix
    QVERIFY(f.reader->leaveTag(0x1E05));
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("out.") + format);
    QProcess client;
    // The output goes straight into a file, because the tools are to read what a user's
    // redirection would give them.
    client.setStandardOutputFile(name);
    f.start(client, f.args({"buffer", "get", "--format", format, "--count", "2"}));
    const CliResult c = CliFixture::finish(client);
    QCOMPARE(c.exitCode, 0);

    arguments.replaceInStrings(QStringLiteral("FILE"), name);
    QProcess tool;
    tool.start(program, arguments);
    const CliResult r = CliFixture::finish(tool);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // Only the first line is compared; it holds the first record, the tag's entry.
    QByteArray got = r.out.split('\n').value(0).trimmed();
    if (program == u"csvjson") {
        // The fields of the first record that matter here, in order.
        QByteArrayList parts;
        for (const char* key : {"\"tag\": ", "\"length\": ", "\"action\": ", "\"timestamp\": "}) {
            // Takes the text from the key up to the next comma, for example "length": 25.0 with
            // its name. The parts are joined with a bar to match the expected text, and the other
            // fields, among them the changing moment of receipt, are left out.
            const qsizetype at = got.indexOf(key);
            parts << got.mid(at, got.indexOf(',', at) - at);
        }
        got = parts.join('|');
    }
    QCOMPARE(got, expected);
}

// Gives the tests an event loop without a graphical interface, so they also run on a machine that
// has no display.
QTEST_GUILESS_MAIN(tst_Cli)
#include "tst_cli.moc"
