/*
 * Hands out reconnect pauses: next() returns the stored pause plus jitter and stores the doubled
 * one, capped at the longest, until reset() goes back to the first.
 */
#include "bridge/reconnectpause.h"

#include <QRandomGenerator>

#include <algorithm>

namespace dravion {

ReconnectPause::ReconnectPause(Limits limits, std::function<double()> random)
    : limits_(limits), random_(std::move(random)), nominal_(limits.first)
{
    if (!random_)
        random_ = [] { return QRandomGenerator::global()->generateDouble(); };
}

ReconnectPause::Milliseconds ReconnectPause::next()
{
    const Milliseconds pause = nominal_;
    nominal_ = std::min(limits_.longest, nominal_ * 2);
    ++attempts_;
    // With a jitter of 0.2, a random 0.5 turns a pause of 500 ms into 550 ms.
    const double extra = std::clamp(random_(), 0.0, 1.0) * limits_.jitter;
    return pause + Milliseconds(qint64(double(pause.count()) * extra));
}

void ReconnectPause::reset()
{
    nominal_ = limits_.first;
    attempts_ = 0;
}

} // namespace dravion
