#pragma once

#include <QList>
#include <QString>

// The simulated reader's own measurements: the program under hostile clients, and replay.
namespace bench {

struct AttackFigures
{
    QString attack;
    double residentBeforeMiB = 0; // the simulator's resident set before the attack
    double residentMostMiB = 0;   // at its largest during the attack
    double residentAfterMiB = 0;  // a second and a half after the attacker has gone
    double worstAnswerMs = 0;     // another client's longest wait for its answer; -1: unanswered
    qint64 logLines = 0;          // the simulator's log, from its start
    double attackSeconds = 0;     // how long the attack took to go through, where it ends
    double cpuPercent = -1;       // of one core, while out of descriptors
    double resumeMs = -1;         // from descriptors free again to a new client answered
};

// How often "get buffer" and the replay are each measured; the figures are the medians.
inline constexpr int replayRuns = 61;

struct SimulatorFigures
{
    QList<AttackFigures> attacks;
    double getBufferRate = 0; // records per second, from connecting to the last byte
    double replayRate = 0;    // the same buffer as a capture replayed as fast as the client takes
    // Replay rate over get-buffer rate, of each pair of runs side by side: the median, and the
    // 95 % interval of the median (distribution-free, from the ranks of the sorted ratios).
    double ratioMedian = 0;
    double ratioLow = 0;
    double ratioHigh = 0;
    // More rows of the table, each as it is printed.
    struct Row
    {
        QString figure;
        QString value;
        QString target; // empty: none
        bool pass = true;
    };
    QList<Row> rows;
};

// The simulator program (dravion-sim) under each hostile client, with a buffer of `records` for
// the attacks that need a large one and for the replay; `quick` shortens every attack.
SimulatorFigures measureSimulator(qsizetype records, bool quick);

} // namespace bench
