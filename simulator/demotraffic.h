#pragma once

#include <QObject>
#include <QRandomGenerator>
#include <QTimer>

#include <chrono>

namespace dravion::sim {

class Simulator;

// The demo tags wander in and out of the field on their own: after a pause of about `interval`,
// one of them, picked by a generator seeded for repeatable runs, enters or leaves. The first demo
// tag enters at the start and stays, so that a first try at reading a tag always finds one.
class DemoTraffic : public QObject
{
public:
    DemoTraffic(Simulator& simulator, quint32 seed, std::chrono::milliseconds interval,
                QObject* parent = nullptr);

    // The first tag enters, and the others start to move.
    void start();
    // One move now of a tag other than the first; returns the tag that entered or left.
    quint64 step();

private:
    void scheduleNext();

    Simulator& simulator_;
    QRandomGenerator random_;
    std::chrono::milliseconds interval_;
    QTimer timer_;
};

} // namespace dravion::sim
