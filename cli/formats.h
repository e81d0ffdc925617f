#pragma once

#include "protocol/records.h"

#include <QByteArray>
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

// One line for the record; `record` holds its bytes as received, head included. `received` is
// the moment the client received it (ReceivedTime's text), in CSV and JSON, and before the line
// with `lineTime`.
void writeRecord(Output& out, RecordFormat format, QByteArrayView record, QByteArrayView received,
                 bool lineTime = false);

// The moment a record came, as UTC in ISO 8601 with milliseconds (2026-12-25T10:15:00.123Z), made
// once per millisecond: all records of one read came at once.
class ReceivedTime
{
public:
    static constexpr qsizetype textSize = 24;
    ReceivedTime();
    QByteArrayView text(qint64 msecsSinceEpoch)
    {
        if (msecsSinceEpoch != shown_)
            make(msecsSinceEpoch);
        return text_;
    }

private:
    void make(qint64 msecsSinceEpoch);

    qint64 shown_ = -1;
    QByteArray text_;
};

} // namespace dravion::cli
