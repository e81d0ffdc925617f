#include "cli/formats.h"

#include "cli/output.h"
#include "protocol/eventfields.h"
#include "protocol/eventline.h"
#include "protocol/valuetexts.h"

#include <QDateTime>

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
    LineWriter& bytes(QByteArrayView b)
    {
        std::memcpy(at_, b.data(), std::size_t(b.size()));
        at_ += b.size();
        return *this;
    }
    qsizetype size() const { return at_ - start_; }

private:
    char* start_;
    char* at_;
};

// The fields by their machine names: counts as decimal numbers, codes and IDs as hex behind
// "0x" (a text no CSV reader takes for a number: 0000000000001E05 would read as 100000), the
// timestamp also as a number, then the moment the client received the record. A record that is
// not a full event record has the head's three, the other columns empty.
void writeCsv(LineWriter& w, const TagEventRecord& r, QByteArrayView received)
{
    forEachEventField([&](const EventField& field) {
        const bool has = hasField(r, field);
        if (has && field.asNumber)
            w.decimal(field.value(r));
        else if (has)
            w.text("0x").hex(field.value(r), field.width);
        w.text(",");
        if (field.decimalName) {
            if (has)
                w.decimal(field.value(r));
            w.text(",");
        }
    });
    w.bytes(received).text("\n");
}

// The fields the record has: counts and the timestamp's value as numbers, codes and IDs as
// strings of hex digits; then the moment received.
void writeJson(LineWriter& w, const TagEventRecord& r, QByteArrayView received)
{
    bool first = true;
    forEachEventField([&](const EventField& field) {
        if (!hasField(r, field))
            return;
        w.text(first ? "{\"" : ",\"").text(field.name);
        first = false;
        if (field.asNumber)
            w.text("\":").decimal(field.value(r));
        else
            w.text("\":\"").hex(field.value(r), field.width).text("\"");
        if (field.decimalName)
            w.text(",\"").text(field.decimalName).text("\":").decimal(field.value(r));
    });
    w.text(",\"received\":\"").bytes(received).text("\"}\n");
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
    out.writeBytes(header + ",received\n");
}

void writeRecord(Output& out, RecordFormat format, QByteArrayView bytes, QByteArrayView received,
                 bool lineTime)
{
    TagEventRecord record;
    record.receive(bytes);
    char* line = out.reserve(longestLine);
    switch (format) {
    case RecordFormat::Line: {
        LineWriter w(line);
        if (lineTime)
            w.bytes(received).text("  ");
        writeEventLine(record, line + w.size());
        line[w.size() + eventLineLength] = '\n';
        out.commit(w.size() + eventLineLength + 1);
        return;
    }
    case RecordFormat::Csv: {
        LineWriter w(line);
        writeCsv(w, record, received);
        out.commit(w.size());
        return;
    }
    case RecordFormat::Jsonl: {
        LineWriter w(line);
        writeJson(w, record, received);
        out.commit(w.size());
        return;
    }
    }
}

ReceivedTime::ReceivedTime()
{
    text_.fill('0', textSize);
}

QByteArrayView ReceivedTime::text(qint64 msecsSinceEpoch)
{
    if (msecsSinceEpoch != shown_) {
        shown_ = msecsSinceEpoch;
        const QByteArray made = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::UTC)
                                    .toString(Qt::ISODateWithMs)
                                    .toLatin1();
        text_ = made.size() == textSize ? made : made.left(textSize).leftJustified(textSize);
    }
    return text_;
}

} // namespace dravion::cli
