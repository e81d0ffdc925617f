#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace bench {

// A row of the benchmark's table.
struct CliRow
{
    QString figure;
    QString value;
    QString target;
    std::optional<bool> pass;
};

// The command-line client `dravion` as its own process against a reader sending a ready-made
// answer (this program re-run with --feed): `buffer get --format line` of `records` records to
// /dev/null and `capture --get-buffer` of the same, as records per second from the process's start
// to its end, and the largest resident set of each at `records` and at five times as many. Their
// shares of the true limit, measured before each of their runs, are their targets.
QList<CliRow> measureCli(const QString& benchProgram, qsizetype records);

} // namespace bench
