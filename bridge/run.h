#pragma once

#include <QStringList>

namespace dravion::bridge {

// dravion bridge --config FILE: runs until SIGTERM or SIGINT; the exit code.
int run(const QStringList& arguments);

} // namespace dravion::bridge
