#pragma once

#include "simulator/simulator.h"

#include <memory>

namespace dravion::support {

// A simulated reader listening on 127.0.0.1 at a free port the system picks (the address and
// port of `options` are set here), or, when it cannot listen, null after a warning that says why.
std::unique_ptr<sim::Simulator> listeningReader(sim::Options options = {});

} // namespace dravion::support
