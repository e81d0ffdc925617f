#include "quillet/eventline.h"

#include "protocol/valuetexts.h"

namespace quillet {

using namespace dravion;

EventFields eventFields(const TagEventRecord& record)
{
    EventFields fields;
    fields.texts[0] = hexText(record.structInit(), 8);
    fields.texts[1] = hexText(record.structCmd(), 4);
    fields.texts[2] = hexText(record.structLength(), 4);
    if (record.structLength() == TagEventRecord::length) {
        fields.texts[3] = hexText(record.structAction(), 2);
        fields.texts[4] = tagText(record.tagId());
        fields.texts[5] = timestampText(record.timestamp());
        fields.texts[6] = hexText(record.filterset(), 2);
    }
    return fields;
}

QString eventLine(const TagEventRecord& record)
{
    const EventFields fields = eventFields(record);
    const bool full = record.structLength() == TagEventRecord::length;
    QString line;
    line.reserve(eventLineLength);
    for (int i = 0; i < (full ? EventFields::count : 3); ++i) {
        if (i > 0)
            line += QLatin1StringView("  ");
        line += fields.texts[std::size_t(i)];
    }
    // Each text has the full width of its field, so a full line is 62 characters long; the line
    // of a head alone gets spaces for the four fields it lacks.
    line.resize(eventLineLength, u' ');
    return line;
}

EventFields lineFields(QStringView line)
{
    EventFields fields;
    for (int i = 0; i < EventFields::count; ++i) {
        const FieldPlace place = eventLinePlaces[std::size_t(i)];
        fields.texts[std::size_t(i)] = line.mid(place.start, place.width).toString();
    }
    return fields;
}

} // namespace quillet
