#pragma once

#include <chrono>
#include <functional>

namespace dravion {

struct ReconnectLimits
{
    std::chrono::milliseconds first{500};
    std::chrono::milliseconds longest{30'000};
    // The most added at random, as a share of the pause.
    double jitter = 0.2;
};

// The pause before connecting again after a drop or a failed attempt: from 0.5 s, doubling after
// each attempt in a row, at most 30 s. Each pause gets up to a fifth more at random, never less,
// so that many clients dropped at once (a switch restarted) do not all come back in one instant,
// and none comes back sooner than the pause.
class ReconnectPause
{
public:
    using Milliseconds = std::chrono::milliseconds;

    using Limits = ReconnectLimits;

    // `random` gives numbers in [0, 1); by default Qt's global generator.
    explicit ReconnectPause(Limits limits = {}, std::function<double()> random = {});

    // The pause to wait now; the next one is twice as long (up to the longest).
    Milliseconds next();
    // What next() gives before the jitter.
    Milliseconds nominal() const { return nominal_; }
    // The connection stood: the next pause is the first again.
    void reset();
    // Attempts since the last reset().
    int attempts() const { return attempts_; }

private:
    Limits limits_;
    std::function<double()> random_;
    Milliseconds nominal_;
    int attempts_ = 0;
};

} // namespace dravion
