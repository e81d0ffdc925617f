#pragma once

// Plain C++ without Qt: the command table of `dravion`, which the completion's generator reads at
// build time, names the port too.
#include <cstdint>

namespace dravion {

// The reader's TCP port unless it is set up otherwise.
inline constexpr std::uint16_t DEFAULT_PORT = 2683;

} // namespace dravion
