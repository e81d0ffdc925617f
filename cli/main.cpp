// dravion: the command-line client of the reader. Everything but the start is in the library,
// so that the tests reach its pieces.
#ifdef DRAVION_BRIDGE
#include "bridge/run.h"
#endif
#include "cli/run.h"
#include "protocol/standardfiles.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    dravion::openClosedStandardFiles();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dravion"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DRAVION_VERSION));
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.value(0) == u"bridge") {
        // One help for the bridge, the command table's, as for every other command.
        if (arguments.contains(u"--help") || arguments.contains(u"-h"))
            return dravion::cli::run({QStringLiteral("help"), QStringLiteral("bridge")});
#ifdef DRAVION_BRIDGE
        return dravion::bridge::run(arguments.mid(1));
#else
        std::fputs("dravion: bridge is not part of this build (it needs libmosquitto)\n", stderr);
        return 2;
#endif
    }
    return dravion::cli::run(arguments);
}
