/*
 * Hands out a simulated reader only once it listens; the options are taken by value, so
 * overwriting address and port leaves the caller's own untouched.
 */
#include "tests/support/listeningreader.h"

#include <QDebug>

namespace dravion::support {

std::unique_ptr<sim::Simulator> listeningReader(sim::Options options)
{
    options.address = QHostAddress(QHostAddress::LocalHost);
    options.port = 0;
    auto reader = std::make_unique<sim::Simulator>(options);
    if (!reader->listen()) {
        qWarning().noquote() << "the simulated reader cannot listen on 127.0.0.1:"
                             << reader->errorString();
        return nullptr;
    }
    return reader;
}

} // namespace dravion::support
