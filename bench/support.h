#pragma once

#include "simulator/simulator.h"
#include "tests/support/boxrecorder.h"
#include "tests/support/windowdriver.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <functional>

#include <sched.h>

namespace bench {

// Nanoseconds on the machine's steady clock: comparable between threads and between processes.
qint64 nowNs();
// Processor time this process has used, user and system, in nanoseconds.
qint64 cpuTimeNs();

// Where the two ends of a comparison of like with like run (a get-buffer answer and a replay, both
// from the simulator): both senders on one processor, the receiving side on another. Left to
// itself the system places each process anew, and on a machine whose processors are not alike to
// each other (virtual ones sharing the host's cores) the same work then differs by a quarter.
// No processor (-1) where the program may use fewer than three: then nothing is pinned.
struct Placement
{
    int sender = -1;
    int receiver = -1;
};
// The second and third processor this program may run on (the first takes most interrupts).
Placement placement();
// Pins a process to one processor; -1 leaves it as it is.
void pinProcess(qint64 pid, int cpu);
// Pins the calling thread for its lifetime and then gives it back the processors it had.
class ThreadPin
{
public:
    explicit ThreadPin(int cpu);
    ~ThreadPin();
    ThreadPin(const ThreadPin&) = delete;
    ThreadPin& operator=(const ThreadPin&) = delete;

private:
    cpu_set_t before_;
    bool pinned_ = false;
};

// A socket listening on 127.0.0.1 at a free port, which it gives in `port`.
int listenOnLoopback(quint16* port);
// A TCP connection to 127.0.0.1 at `port`, small writes sent at once. One that does not block
// may still be under way when it returns.
int connectTo(quint16 port, bool blocking = true);

// The middle value (of an even count, the mean of the two middle ones); 0 of none.
double median(QList<double> values);

// Something broke (a record lost, a timeout, a box shown): the run ends with a non-zero exit.
struct Broken
{
    QString text;
};
[[noreturn]] void broken(const QString& text);

// Runs the event loop until `done` holds; breaks the run after `timeoutMs`.
void waitUntil(const std::function<bool()>& done, qint64 timeoutMs, const QString& what);

struct Memory
{
    qint64 resident = 0;  // resident set, from /proc/self/statm
    qint64 heapInUse = 0; // bytes the allocator has handed out (mallinfo2)
};
Memory memoryNow();
// Hands memory the allocator holds free back to the system.
void releaseFreedMemory();

// Every box a window shows is recorded instead of shown (the presenter before comes back
// afterwards); any box breaks the run at check().
class BoxWatch
{
public:
    void check(const QString& during) const;

private:
    dravion::support::BoxRecorder shown_;
};

// The window driven through its controls' names; a control it lacks breaks the run.
dravion::support::WindowDriver drive(QWidget* window);

template <typename T> T* control(QWidget* window, const char* name)
{
    return drive(window).find<T>(QString::fromLatin1(name));
}

// The frames a window paints: each one's start (its first paint event) and its end (the turn
// of the event loop after it, when the whole frame has been painted and handed on).
class FrameAfter : public QObject
{
public:
    explicit FrameAfter(QWidget* window);
    ~FrameAfter() override;
    // When the first frame that started after `ns` was done; 0 while there is none.
    qint64 doneAfter(qint64 ns) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window_;
    qint64 startOfPending_ = 0; // a frame under way
    QList<std::pair<qint64, qint64>> frames_;
};

// The longest gap between two turns of the event loop: a timer due every millisecond notes when
// it comes.
class LoopGaps
{
public:
    LoopGaps();
    void start();
    // The longest gap seen, in milliseconds (a loop that never stalls shows about 1).
    double stop();

private:
    QTimer timer_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// Shows the window and waits until it is exposed.
void showWindow(QWidget* window);

// Connects a tool's window through its own controls: address and port typed into edit_ip and
// edit_port, then a click on Button1; waits for "connected!".
void connectWindow(QWidget* window, quint16 port);

// The simulated reader in a process of its own (this program re-run with --serve), so that its
// memory and its work stay out of the measured process.
class SimulatorProcess
{
public:
    SimulatorProcess(const QString& program, qsizetype prefillBuffer);
    ~SimulatorProcess();
    quint16 port() const { return port_; }

private:
    QProcess process_;
    quint16 port_ = 0;
};

// The child side of SimulatorProcess: serves on 127.0.0.1 until its standard input ends.
int serveMain(int argc, char* argv[], qsizetype prefillBuffer);

// The simulated reader in a thread of its own, with its own event loop.
class SimulatorThread
{
public:
    explicit SimulatorThread(dravion::sim::Options options);
    ~SimulatorThread();

    // Runs in the simulator's thread and waits for it.
    void run(const std::function<void(dravion::sim::Simulator&)>& work);
    // Runs in the simulator's thread without waiting.
    void post(std::function<void(dravion::sim::Simulator&)> work);
    quint16 port() const { return port_; }

private:
    void shutDown();

    QThread thread_;
    QObject* context_ = nullptr; // lives in thread_
    dravion::sim::Simulator* simulator_ = nullptr;
    quint16 port_ = 0;
};

} // namespace bench
