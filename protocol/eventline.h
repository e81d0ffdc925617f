#pragma once

#include "protocol/eventfields.h"
#include "protocol/records.h"

#include <QString>
#include <QStringView>

#include <array>

namespace dravion {

// The texts of a received record's fields, in the order of eventFieldTable. A record that is not
// a full event record (Struct_Length other than 25) has the head's three texts and four empty
// ones.
struct EventFields
{
    static constexpr int count = int(eventFieldTable.size());
    std::array<QString, count> texts;

    bool operator==(const EventFields&) const = default;
};

EventFields eventFields(const TagEventRecord& record);

// Where each field stands in an EventLine: 0-based start and width. Two spaces separate a field
// from the next.
struct FieldPlace
{
    int start;
    int width;
};
inline constexpr std::array<FieldPlace, EventFields::count> eventLinePlaces = [] {
    std::array<FieldPlace, EventFields::count> places{};
    int start = 0;
    for (std::size_t i = 0; i < places.size(); ++i) {
        places[i] = {start, eventFieldTable[i].width};
        start += eventFieldTable[i].width + 2;
    }
    return places;
}();
inline constexpr int eventLineLength = eventLinePlaces.back().start + eventLinePlaces.back().width;
static_assert(eventLineLength == 62);

// The one-line summary of a record, always 62 characters: the field texts at their places; for a
// record that is not a full event record, the head's texts followed by spaces.
QString eventLine(const TagEventRecord& record);

// The same line as 62 ASCII bytes into `out`, for output made in bulk (no QString per line).
void writeEventLine(const TagEventRecord& record, char* out);

// The characters at each field's place of a line (spaces where the record had no such field).
EventFields lineFields(QStringView line);

} // namespace dravion
