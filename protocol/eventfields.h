#pragma once

#include "protocol/records.h"

#include <array>
#include <cstddef>
#include <utility>

namespace dravion {

// A field of the event record, as every output of it shows it: the event line, the event tool's
// field boxes and CSV, the command-line client's CSV and JSON. A field's text is its value as
// `width` upper-case hex digits.
struct EventField
{
    const char* caption; // as the event tool names it: its label and its CSV column
    const char* name;    // its machine name: the command-line client's CSV column and JSON key
    const char* box;     // the event tool's box that shows its text
    int width;           // hex digits of its text, and its width in the event line
    quint64 (*value)(const TagEventRecord& record);
    bool inHead; // a record that is not a full event record has it (the head's three)
    // A field also given as a decimal number in CSV and JSON, in a column of its own after its
    // text, has the column's caption and machine name (the timestamp).
    const char* decimalCaption = nullptr;
    const char* decimalName = nullptr;
    // A count or an action rather than a code: the command-line client's CSV and JSON give it as
    // a decimal number, so that tools read its value (a length of 0019 is 25).
    bool asNumber = false;
};

// The event record's fields in the record's order, which is the order of every output.
inline constexpr std::array<EventField, 7> eventFieldTable{{
    {.caption = "Struct_init",
     .name = "init",
     .box = "edit_init",
     .width = 8,
     .value = [](const TagEventRecord& r) -> quint64 { return r.structInit(); },
     .inHead = true},
    {.caption = "Struct_Cmd",
     .name = "cmd",
     .box = "edit_cmd",
     .width = 4,
     .value = [](const TagEventRecord& r) -> quint64 { return r.structCmd(); },
     .inHead = true},
    {.caption = "Struct_Length",
     .name = "length",
     .box = "edit_length",
     .width = 4,
     .value = [](const TagEventRecord& r) -> quint64 { return r.structLength(); },
     .inHead = true,
     .asNumber = true},
    {.caption = "Struct_Action",
     .name = "action",
     .box = "edit_action",
     .width = 2,
     .value = [](const TagEventRecord& r) -> quint64 { return r.structAction(); },
     .inHead = false,
     .asNumber = true},
    {.caption = "TAG_ID",
     .name = "tag",
     .box = "edit_tag_id",
     .width = 16,
     .value = [](const TagEventRecord& r) -> quint64 { return r.tagId(); },
     .inHead = false},
    {.caption = "Timestamp",
     .name = "timestamp",
     .box = "edit_timestamp",
     .width = 14,
     .value = [](const TagEventRecord& r) -> quint64 { return r.timestamp(); },
     .inHead = false,
     .decimalCaption = "Timestamp (decimal)",
     .decimalName = "timestamp_value"},
    {.caption = "Filterset",
     .name = "filterset",
     .box = "edit_filterset",
     .width = 2,
     .value = [](const TagEventRecord& r) -> quint64 { return r.filterset(); },
     .inHead = false},
}};

// Whether the record has the field: a full event record (Struct_Length 25) has all of them, any
// other record its head's three.
inline bool hasField(const TagEventRecord& record, const EventField& field)
{
    return field.inHead || record.structLength() == TagEventRecord::length;
}

// One field of the table as a type of its own: `field` is a constant expression, so that a writer
// taking it as `auto` can choose by it with `if constexpr` and the compiler folds its texts, widths
// and value into the writer. It stands for the field itself where a `const EventField&` is taken.
template <std::size_t I> struct EventFieldConstant
{
    static constexpr std::size_t index = I;
    static constexpr const EventField& field = eventFieldTable[I];
    constexpr operator const EventField&() const { return field; }
};

// Calls `f` with each field in order, each as its EventFieldConstant: a writer made of the table
// costs what one that names every field does.
template <typename F> constexpr void forEachEventField(F&& f)
{
    [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        (f(EventFieldConstant<I>{}), ...);
    }
    (std::make_index_sequence<eventFieldTable.size()>());
}

} // namespace dravion
