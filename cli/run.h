#pragma once

#include <QStringList>

namespace dravion::cli {

// The whole program: parses the arguments (without the program's name), checks every input,
// runs the command in the application's event loop and gives the exit code. A QCoreApplication
// exists.
int run(const QStringList& arguments);

} // namespace dravion::cli
