#pragma once

// For the tests that run the same check on both tools' windows.
#include <QMainWindow>
#include <QString>

#include <memory>

namespace dravion::support {

// The rows of such a test: a column "tool", one row for each tool ("pelorin", "quillet").
void addToolRows();

// A new window of the tool a row names.
std::unique_ptr<QMainWindow> makeWindow(const QString& tool);

} // namespace dravion::support
