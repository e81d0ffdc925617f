#pragma once

#include <QString>

// The measurements of the benchmark; each one breaks the run (bench::Broken) when something
// fails, e.g. a record is lost or a wait times out.
namespace bench {

// The simulated reader's get-buffer answer of `records` records to a client that only cuts it
// into records and counts them.
double measureLimit(quint16 port, qsizetype records);

struct EventToolFigures
{
    double rate = 0; // records per second from the click on "get buffer" to the last one listed
    qsizetype listed = 0;
    qsizetype lost = 0;           // records missing from the upper list
    qsizetype wrong = 0;          // lines out of place or changed, too many, or in the lower list
    QString wrongDetail;          // the first of them
    double residentPerRecord = 0; // growth of the resident set, bytes per listed record
    double heapPerRecord = 0;     // growth of the heap in use, bytes per listed record
};
// The event tool's window asks for the buffer of `records` records and lists it.
EventToolFigures measureEventTool(quint16 port, qsizetype records);

struct NaiveFigures
{
    double rate = 0;
    qsizetype listed = 0;
    bool complete = false; // false: stopped at the time budget, the rate is over what was listed
};
// The same answer listed one list widget item per record.
NaiveFigures measureNaive(quint16 port, qsizetype records, double budgetSeconds);

struct FlashToolFigures
{
    double rate = 0;       // events per second, first sent to last shown
    double senderRate = 0; // how fast the simulated reader sent them
    double p50Ms = 0;      // latency at the paced rate, sent to shown
    double p99Ms = 0;
    double maxMs = 0;
};
// The flash tool's window with `tags` tags in the field: `events` enter and leave events as fast
// as the reader sends them, then `pacedEvents` more at `pacedRate` events per second.
FlashToolFigures measureFlashTool(int tags, int events, int pacedEvents, int pacedRate);

// Median time from starting a process until the tool's window is shown, over `runs` runs of
// `program --startup tool`.
double measureStartupMs(const QString& program, const QString& tool, int runs);
// The child side: starts the tool like its own program does and reports when its window is
// first painted, in nanoseconds since `since` on the steady clock.
int startupMain(int argc, char* argv[], const QString& tool, qint64 since);

} // namespace bench
