/*
 * Supplies the data rows and the matching windows for tests run against both tools: the string in
 * a row is what makeWindow() compares to pick the TForm1 to build.
 */
#include "tests/support/toolwindows.h"

#include "pelorin/pelorin_u1.h"
#include "quillet/quillet_u1.h"

#include <QTest>

namespace dravion::support {

void addToolRows()
{
    QTest::addColumn<QString>("tool");
    QTest::newRow("pelorin") << QStringLiteral("pelorin");
    QTest::newRow("quillet") << QStringLiteral("quillet");
}

std::unique_ptr<QMainWindow> makeWindow(const QString& tool)
{
    if (tool == u"pelorin")
        return std::make_unique<pelorin::TForm1>();
    if (tool == u"quillet")
        return std::make_unique<quillet::TForm1>();
    // qFatal() ends the program, so no return follows.
    qFatal("no tool %s", qPrintable(tool));
}

} // namespace dravion::support
