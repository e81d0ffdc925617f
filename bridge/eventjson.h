#pragma once

#include "protocol/records.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace dravion::bridge {

// A text as a JSON string, quotes included.
QByteArray jsonString(const QString& text);

// A moment as ISO 8601 in UTC with milliseconds: 2026-12-25T09:30:00.125Z.
QByteArray isoTime(qint64 msecsSinceEpoch);

// One event as published: the fields of `dravion events --format jsonl` by the same names, then
// "reader" (`readerJson`, a JSON string made by jsonString), "received" (isoTime) and
// "buffered" (it came in the answer to get buffer, not live).
QByteArray eventJson(const TagEventRecord& event, const QByteArray& readerJson,
                     qint64 receivedMsecs, bool buffered);

// The tags in a reader's field: a JSON array of their TagTexts, in the order they entered.
QByteArray tagsJson(const std::vector<quint64>& tags);

} // namespace dravion::bridge
