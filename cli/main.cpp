// dravion: the command-line client of the reader. Everything but the start is in the library,
// so that the tests reach its pieces.
#include "cli/run.h"
#include "protocol/standardfiles.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    dravion::openClosedStandardFiles();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dravion"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DRAVION_VERSION));
    return dravion::cli::run(QCoreApplication::arguments().mid(1));
}
