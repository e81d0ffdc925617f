#pragma once

namespace dravion {

// Opens /dev/null on each of descriptors 0 to 2 that is closed. Called first thing in main, before
// anything opens a descriptor of its own: a closed standard output would otherwise be the next
// socket or event descriptor opened, and what the program prints would go there.
void openClosedStandardFiles();

} // namespace dravion
