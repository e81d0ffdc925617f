#include "cli/formats.h"

#include "cli/output.h"
#include "protocol/eventline.h"
#include "protocol/valuetexts.h"

#include <charconv>
#include <cstring>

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

void writeCsv(LineWriter& w, const TagEventRecord& r)
{
    w.hex(r.structInit(), 8).text(",").hex(r.structCmd(), 4).text(",").hex(r.structLength(), 4);
    if (r.structLength() != TagEventRecord::length) {
        w.text(",,,,,\n");
        return;
    }
    w.text(",").hex(r.structAction(), 2).text(",").hex(r.tagId(), 16);
    w.text(",").hex(r.timestamp(), 14).text(",").decimal(r.timestamp());
    w.text(",").hex(r.filterset(), 2).text("\n");
}

void writeJson(LineWriter& w, const TagEventRecord& r)
{
    w.text("{\"init\":\"").hex(r.structInit(), 8);
    w.text("\",\"cmd\":\"").hex(r.structCmd(), 4);
    w.text("\",\"length\":\"").hex(r.structLength(), 4);
    if (r.structLength() != TagEventRecord::length) {
        w.text("\"}\n");
        return;
    }
    w.text("\",\"action\":\"").hex(r.structAction(), 2);
    w.text("\",\"tag\":\"").hex(r.tagId(), 16);
    w.text("\",\"timestamp\":\"").hex(r.timestamp(), 14);
    w.text("\",\"timestamp_value\":").decimal(r.timestamp());
    w.text(",\"filterset\":\"").hex(r.filterset(), 2).text("\"}\n");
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
    if (format == RecordFormat::Csv)
        out.writeBytes("init,cmd,length,action,tag,timestamp,timestamp_value,filterset\n");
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
