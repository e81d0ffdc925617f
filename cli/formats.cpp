#include "cli/formats.h"

#include "cli/output.h"
#include "protocol/eventfields.h"
#include "protocol/eventline.h"
#include "protocol/valuetexts.h"

#include <charconv>
#include <cstring>
#include <utility>

namespace dravion::cli {

namespace {

constexpr qsizetype longestLine = 256;

class LineWriter
{
public:
    explicit LineWriter(char* out) : start_(out), at_(out) {}

    LineWriter& text(const char* s)
    {
        const std::size_t n = std::strlen(s);
        std::memcpy(at_, s, n);
        at_ += n;
        return *this;
    }
    LineWriter& hex(quint64 value, int width)
    {
        writeHexDigits(at_, value, width);
        at_ += width;
        return *this;
    }
    LineWriter& decimal(quint64 value)
    {
        at_ = std::to_chars(at_, at_ + 20, value).ptr;
        return *this;
    }
    qsizetype size() const { return at_ - start_; }

private:
    char* start_;
    char* at_;
};

// The fields' texts by their machine names, the timestamp also as a number; a record that is
// not a full event record has the head's three, the other columns empty.
void writeCsv(LineWriter& w, const TagEventRecord& r)
{
    bool first = true;
    forEachEventField([&](const EventField& field) {
        if (!std::exchange(first, false))
            w.text(",");
        const bool has = hasField(r, field);
        if (has)
            w.hex(field.value(r), field.width);
        if (field.decimalName) {
            w.text(",");
            if (has)
                w.decimal(field.value(r));
        }
    });
    w.text("\n");
}

// The fields the record has, texts as strings and the timestamp's number as a number.
void writeJson(LineWriter& w, const TagEventRecord& r)
{
    const char* separator = "{";
    forEachEventField([&](const EventField& field) {
        if (!hasField(r, field))
            return;
        w.text(separator).text("\"").text(field.name).text("\":\"");
        w.hex(field.value(r), field.width).text("\"");
        separator = ",";
        if (field.decimalName)
            w.text(",\"").text(field.decimalName).text("\":").decimal(field.value(r));
    });
    w.text("}\n");
}

} // namespace

std::optional<RecordFormat> recordFormatNamed(QStringView name)
{
    if (name == u"line")
        return RecordFormat::Line;
    if (name == u"csv")
        return RecordFormat::Csv;
    if (name == u"jsonl")
        return RecordFormat::Jsonl;
    return std::nullopt;
}

void writeRecordHeader(Output& out, RecordFormat format)
{
    if (format != RecordFormat::Csv)
        return;
    QByteArray header;
    forEachEventField([&](const EventField& field) {
        if (!header.isEmpty())
            header += ',';
        header += field.name;
        if (field.decimalName)
            header.append(',').append(field.decimalName);
    });
    out.writeBytes(header + '\n');
}

void writeRecord(Output& out, RecordFormat format, QByteArrayView bytes)
{
    TagEventRecord record;
    record.receive(bytes);
    char* line = out.reserve(longestLine);
    switch (format) {
    case RecordFormat::Line:
        writeEventLine(record, line);
        line[eventLineLength] = '\n';
        out.commit(eventLineLength + 1);
        return;
    case RecordFormat::Csv: {
        LineWriter w(line);
        writeCsv(w, record);
        out.commit(w.size());
        return;
    }
    case RecordFormat::Jsonl: {
        LineWriter w(line);
        writeJson(w, record);
        out.commit(w.size());
        return;
    }
    }
}

} // namespace dravion::cli
