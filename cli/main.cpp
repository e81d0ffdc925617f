// dravion: the command-line client of the reader. Everything but the start is in the library,
// so that the tests reach its pieces.
#include "bridge/run.h"
#include "cli/run.h"
#include "protocol/standardfiles.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    dravion::openClosedStandardFiles();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dravion"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DRAVION_VERSION));
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.value(0) == u"bridge")
        return dravion::bridge::run(arguments.mid(1));
    return dravion::cli::run(arguments);
}
