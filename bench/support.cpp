/*
 * Shared groundwork for the measurements: clocks, frame and event-loop timing, memory figures,
 * loopback sockets, processor pinning, and a simulator run in a child process or in a thread of
 * its own. Failures such as a timeout or a refused connection go through broken, which throws, so
 * the code after such a call can rely on the step having worked. Both simulator classes are ready
 * once constructed, with the port known, and end their simulator when destroyed.
 */
#include "bench/support.h"

#include "gui/dialogs.h"
#include "tests/support/listeningreader.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace bench {

using namespace dravion;

// Has no relation to the time of day; only differences between two readings mean anything.
qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// User and system time of the whole process, all its threads together, so a simulator run in a
// SimulatorThread is counted too.
qint64 cpuTimeNs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval& t) {
        return qint64(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

FrameAfter::FrameAfter(QWidget* window) : window_(window)
{
    qApp->installEventFilter(this);
}

FrameAfter::~FrameAfter()
{
    qApp->removeEventFilter(this);
}

bool FrameAfter::eventFilter(QObject* watched, QEvent* event)
{
    // A startOfPending_ of 0 means no frame is open. The first paint in the window opens one, and
    // paints of its other widgets join it until the queued call below closes it in the next turn
    // of the loop.
    if (event->type() == QEvent::Paint && startOfPending_ == 0 && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == window_) {
        startOfPending_ = nowNs();
        QMetaObject::invokeMethod(
            this,
            [this] {
                frames_.append({startOfPending_, nowNs()});
                startOfPending_ = 0;
            },
            Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

// Frames are stored in the order they were painted, so the first match is the earliest one begun
// at or after ns. A frame already under way at ns does not count; 0 means no such frame has
// finished yet.
qint64 FrameAfter::doneAfter(qint64 ns) const
{
    for (const auto& [start, done] : frames_)
        if (start >= ns)
            return done;
    return 0;
}

// A timer due every millisecond shows when the loop is held up: ticks at 1, 2 and 40 ms give a
// longest gap of 38 ms.
LoopGaps::LoopGaps()
{
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        const qint64 now = nowNs();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    });
}

void LoopGaps::start()
{
    longest_ = 0;
    last_ = nowNs();
    timer_.start();
}

double LoopGaps::stop()
{
    timer_.stop();
    // Counts the stretch since the last tick, which would be lost if the loop was still held up
    // when the measurement ended.
    longest_ = std::max(longest_, nowNs() - last_);
    return double(longest_) / 1e6;
}

void broken(const QString& text)
{
    throw Broken{text};
}

// Runs the event loop while waiting, so timers and sockets of this thread go on working. The
// condition is tested before the deadline, so one that has come true late still passes.
void waitUntil(const std::function<bool()>& done, qint64 timeoutMs, const QString& what)
{
    if (done())
        return;
    const qint64 deadline = nowNs() + timeoutMs * 1'000'000;
    // Wakes the loop now and then so that the deadline is seen while nothing else happens.
    QTimer tick;
    tick.start(20);
    while (!done()) {
        if (nowNs() > deadline)
            broken(QStringLiteral("timed out after %1 s waiting for %2")
                       .arg(double(timeoutMs) / 1000.0)
                       .arg(what));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// The resident figure is the second field of statm, counted in pages: 1000 pages of 4096 bytes
// make 4096000 bytes. It stays at its initial value if the file cannot be read.
Memory memoryNow()
{
    Memory memory;
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (statm.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = statm.readAll().simplified().split(' ');
        if (fields.size() > 1)
            memory.resident = fields[1].toLongLong() * sysconf(_SC_PAGESIZE);
    }
    const struct mallinfo2 info = mallinfo2();
    // Large blocks that malloc maps on their own are not part of uordblks, so hblkhd is added.
    memory.heapInUse = qint64(info.uordblks + info.hblkhd);
    return memory;
}

// malloc keeps freed memory for reuse; handing it back to the kernel keeps it from counting as
// resident in a later memoryNow.
void releaseFreedMemory()
{
    malloc_trim(0);
}

int listenOnLoopback(quint16* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which getsockname then reads back for the caller.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        broken(QStringLiteral("no socket to listen on: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(errno))));
    *port = ntohs(address.sin_port);
    return fd;
}

// The caller owns the descriptor. With blocking false the connection may still be in progress on
// return, which EINPROGRESS reports and which is not a failure here.
int connectTo(quint16 port, bool blocking)
{
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        broken(QStringLiteral("no socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        // Kept because close may overwrite errno before the message is built.
        const int error = errno;
        ::close(fd);
        broken(QStringLiteral("no connection to 127.0.0.1:%1: %2")
                   .arg(port)
                   .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
    // Sends small writes at once instead of holding them back to be merged, which would add delay
    // to measured answers.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    // An odd count takes the middle value twice, an even one averages the two middle ones: for 4
    // values, indexes 1 and 2. An empty list gives 0.
    const qsizetype n = values.size();
    return n == 0 ? 0 : (values[(n - 1) / 2] + values[n / 2]) / 2;
}

Placement placement()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 3)
        return {};
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 3; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    // The first allowed processor is left out: with 0, 2, 4 and 6 allowed, the result is 2 and 4.
    return {cpus[1], cpus[2]};
}

namespace {

cpu_set_t only(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

} // namespace

void pinProcess(qint64 pid, int cpu)
{
    // A negative processor means no pinning, so callers need not check for it.
    if (cpu < 0 || pid <= 0)
        return;
    const cpu_set_t set = only(cpu);
    if (sched_setaffinity(pid_t(pid), sizeof set, &set) != 0)
        broken(QStringLiteral("process %1 cannot be pinned to processor %2").arg(pid).arg(cpu));
}

ThreadPin::ThreadPin(int cpu)
{
    CPU_ZERO(&before_);
    if (cpu < 0 || pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) != 0)
        return;
    const cpu_set_t set = only(cpu);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
        broken(QStringLiteral("a thread cannot be pinned to processor %1").arg(cpu));
    // Set only once the affinity has really changed, so the destructor restores before_ only when
    // it holds a valid earlier mask.
    pinned_ = true;
}

ThreadPin::~ThreadPin()
{
    if (pinned_)
        pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
}

void BoxWatch::check(const QString& during) const
{
    if (!shown_.isEmpty())
        broken(
            QStringLiteral("%1 showed the box \"%2\"").arg(during, shown_.texts().join(u"\", \"")));
}

dravion::support::WindowDriver drive(QWidget* window)
{
    return dravion::support::WindowDriver(window, [](const QString& text) { broken(text); });
}

void showWindow(QWidget* window)
{
    window->show();
    waitUntil([window] { return window->windowHandle() && window->windowHandle()->isExposed(); },
              10'000, QStringLiteral("the window to be exposed"));
}

void connectWindow(QWidget* window, quint16 port)
{
    if (!drive(window).connectTo(port, 10'000))
        broken(QStringLiteral("timed out waiting for \"connected!\""));
}

SimulatorProcess::SimulatorProcess(const QString& program, qsizetype prefillBuffer)
{
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(program, {QStringLiteral("--serve"), QString::number(prefillBuffer)});
    if (!process_.waitForStarted(10'000))
        broken(
            QStringLiteral("the simulator process did not start: %1").arg(process_.errorString()));
    // The child's first line is the port it listens on.
    const qint64 deadline = nowNs() + 60'000'000'000;
    while (!process_.canReadLine()) {
        // Waiting in steps of at most a second lets a child that has died, or the 60 s deadline,
        // be noticed.
        if (process_.state() != QProcess::Running || nowNs() > deadline)
            broken(QStringLiteral("the simulator process gave no port"));
        process_.waitForReadyRead(1'000);
    }
    bool ok = false;
    port_ = quint16(process_.readLine().trimmed().toUInt(&ok));
    if (!ok || port_ == 0)
        broken(QStringLiteral("the simulator process gave no port"));
}

SimulatorProcess::~SimulatorProcess()
{
    // The child ends when its standard input does.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(10'000)) {
        process_.kill();
        process_.waitForFinished(10'000);
    }
}

int serveMain(int argc, char* argv[], qsizetype prefillBuffer)
{
    QCoreApplication app(argc, argv);
    sim::Options options;
    options.prefillBuffer = prefillBuffer;
    // Keeps the limit at 1 or more when no records are asked for.
    options.bufferLimit = std::max<qsizetype>(prefillBuffer, 1);
    const auto simulator = support::listeningReader(options);
    if (!simulator)
        return 1;
    std::printf("%u\n", unsigned(simulator->serverPort()));
    // Standard output is a pipe here and would be buffered, leaving the parent waiting for the
    // port.
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [] {
        char bytes[256];
        // What is read is thrown away; 0 means the parent has closed its end or has gone, and that
        // ends the child.
        if (::read(STDIN_FILENO, bytes, sizeof bytes) <= 0)
            QCoreApplication::quit();
    });
    return app.exec();
}

SimulatorThread::SimulatorThread(sim::Options options)
{
    thread_.setObjectName(QStringLiteral("simulator"));
    thread_.start();
    // Lives in the simulator's thread, so calls invoked on it run there. The simulator is created,
    // used and deleted through it, as its sockets belong to that thread.
    context_ = new QObject;
    context_->moveToThread(&thread_);
    QMetaObject::invokeMethod(
        context_,
        [&] {
            simulator_ = support::listeningReader(options).release();
            if (simulator_)
                port_ = simulator_->serverPort();
        },
        Qt::BlockingQueuedConnection);
    if (port_ == 0) {
        // A constructor that throws gets no destructor call, so the thread has to be stopped here
        // first.
        shutDown();
        broken(QStringLiteral("the simulator thread could not listen"));
    }
}

SimulatorThread::~SimulatorThread()
{
    shutDown();
}

void SimulatorThread::shutDown()
{
    // Waits for the deletion, so the simulator is gone before its thread's loop is told to quit.
    QMetaObject::invokeMethod(
        context_, [this] { delete std::exchange(simulator_, nullptr); },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    // The thread has ended, so its last object can go from here.
    delete std::exchange(context_, nullptr);
}

// Returns when work has finished, so work may refer to the caller's locals. Calling it from the
// simulator's own thread would deadlock.
void SimulatorThread::run(const std::function<void(sim::Simulator&)>& work)
{
    QMetaObject::invokeMethod(
        context_, [this, &work] { work(*simulator_); }, Qt::BlockingQueuedConnection);
}

// Returns at once, so work is moved into the queued call and must not refer to locals of the
// caller that may be gone when it runs.
void SimulatorThread::post(std::function<void(sim::Simulator&)> work)
{
    QMetaObject::invokeMethod(
        context_, [this, work = std::move(work)] { work(*simulator_); }, Qt::QueuedConnection);
}

} // namespace bench
