#pragma once

#include "protocol/records.h"

#include <QStringView>

#include <optional>

namespace dravion::cli {

class Output;

// How records are printed, one per line:
//   line   the event tool's 62-character line
//   csv    a header line, then the fields' texts separated by commas, the timestamp also as a
//          decimal number
//   jsonl  one JSON object per line with the same fields by name
// A record that is not a full event record (Struct_Length other than 25) has only its head's
// three fields: the others are empty (csv) or left out (jsonl).
enum class RecordFormat
{
    Line,
    Csv,
    Jsonl
};

std::optional<RecordFormat> recordFormatNamed(QStringView name);

// The csv header; nothing for the other formats.
void writeRecordHeader(Output& out, RecordFormat format);

// One line for the record; `record` holds its bytes as received, head included.
void writeRecord(Output& out, RecordFormat format, QByteArrayView record);

} // namespace dravion::cli
