#include "simulator/demotraffic.h"

#include "simulator/simulator.h"

namespace dravion::sim {

DemoTraffic::DemoTraffic(Simulator& simulator, quint32 seed, std::chrono::milliseconds interval,
                         QObject* parent)
    : QObject(parent), simulator_(simulator), random_(seed), interval_(interval)
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step();
        scheduleNext();
    });
}

void DemoTraffic::start()
{
    simulator_.enterTag(DEMO_TAGS.front());
    scheduleNext();
}

quint64 DemoTraffic::step()
{
    const quint64 tag = DEMO_TAGS[1 + random_.bounded(quint32(DEMO_TAGS.size() - 1))];
    if (!simulator_.enterTag(tag))
        simulator_.leaveTag(tag);
    return tag;
}

void DemoTraffic::scheduleNext()
{
    // Between half and one and a half times the interval, so that the moves do not tick evenly.
    const qint64 base = interval_.count();
    timer_.start(std::chrono::milliseconds(base / 2 + random_.bounded(base + 1)));
}

} // namespace dravion::sim
