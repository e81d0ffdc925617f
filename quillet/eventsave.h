#pragma once

#include "protocol/records.h"

#include <QByteArray>

#include <algorithm>

namespace quillet {

// How a list's records are written to a file.
//   Lines: each record's EventLine as the list shows it, one per line.
//   Csv:   a header, then one row per record with the decoded fields' texts and the timestamp
//          also as a decimal number; a record that is not a full event record has its head's
//          three fields and empty ones after them. Rows end in CR LF.
enum class SaveFormat
{
    Lines,
    Csv
};

// A save is written a chunk of rows at a time (about a megabyte of text): the end of the chunk
// that starts at `row`, of `count` rows in all. Counted in 64 bits: a list can hold up to the
// largest int rows, and a chunk's end would pass it.
constexpr int savedChunkRows = 16 * 1024;
constexpr qint64 savedChunkEnd(qint64 row, qint64 count)
{
    return std::min(count, row + savedChunkRows);
}

// What the file starts with: the CSV header, nothing for lines.
QByteArray savedHeader(SaveFormat format);

// Appends one record as the format writes it, line end included ("\n" for lines: the file is
// written in text mode, so the system's line end).
void appendSaved(QByteArray& out, const dravion::TagEventRecord& record, SaveFormat format);

} // namespace quillet
