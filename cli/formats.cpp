#include "cli/formats.h"

#include "cli/output.h"
#include "protocol/eventfields.h"
#include "protocol/eventline.h"
#include "protocol/valuetexts.h"

#include <QDateTime>

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

namespace dravion::cli {

namespace {

constexpr qsizetype longestLine = 256;

// The two digits of every number below 100, in order.
constexpr std::array<char, 200> decimalPairs = [] {
    std::array<char, 200> table{};
    for (std::size_t n = 0; n < 100; ++n) {
        table[2 * n] = char('0' + n / 10);
        table[2 * n + 1] = char('0' + n % 10);
    }
    return table;
}();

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
    // The value of a field `width` hex digits wide. The action and the length, one digit or two,
    // are most of the numbers written: they come from a table without a call. Other values go
    // through 32-bit conversions where they can: a 64-bit one takes its digits one pair after the
    // other and costs more than the rest of a record's line. A value of at most 14 hex digits (the
    // timestamp) is below 10^8 * 2^32: its digits above the last eight, then those eight.
    template <int width> LineWriter& decimal(quint64 value)
    {
        constexpr quint64 lowDigits = 100'000'000;
        if (value < 10) {
            *at_++ = char('0' + value);
        } else if (value < 100) {
            std::memcpy(at_, &decimalPairs[2 * std::size_t(value)], 2);
            at_ += 2;
        } else if constexpr (width <= 8) {
            at_ = std::to_chars(at_, at_ + 10, quint32(value)).ptr;
        } else if constexpr (width <= 14) {
            static_assert(((quint64(1) << (4 * 14)) - 1) / lowDigits <= 0xFFFF'FFFFu);
            if (value < lowDigits)
                return decimal<8>(value);
            decimal<8>(value / lowDigits);
            // The last eight digits, leading zeros included: written as 1 and those eight over the
            // last digit before them, which is put back. Straight into the line, as a copy of them
            // would wait for the digits' single bytes to be stored.
            const char before = at_[-1];
            std::to_chars(at_ - 1, at_ + 8, quint32(value % lowDigits + lowDigits));
            at_[-1] = before;
            at_ += 8;
        } else {
            at_ = std::to_chars(at_, at_ + 20, value).ptr;
        }
        return *this;
    }
    LineWriter& bytes(QByteArrayView b)
    {
        std::memcpy(at_, b.data(), std::size_t(b.size()));
        at_ += b.size();
        return *this;
    }
    // The moment received, copied as a constant size where it has ReceivedTime's.
    LineWriter& received(QByteArrayView b)
    {
        if (b.size() != ReceivedTime::textSize)
            return bytes(b);
        std::memcpy(at_, b.data(), ReceivedTime::textSize);
        at_ += ReceivedTime::textSize;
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
    const bool full = r.structLength() == TagEventRecord::length;
    forEachEventField([&](auto constant) {
        constexpr const EventField& field = decltype(constant)::field;
        const bool has = field.inHead || full;
        if (has) {
            if constexpr (field.asNumber)
                w.decimal<field.width>(field.value(r));
            else
                w.text("0x").hex(field.value(r), field.width);
        }
        w.text(",");
        if constexpr (field.decimalName != nullptr) {
            if (has)
                w.decimal<field.width>(field.value(r));
            w.text(",");
        }
    });
    w.received(received).text("\n");
}

// The fields the record has: counts and the timestamp's value as numbers, codes and IDs as
// strings of hex digits; then the moment received.
void writeJson(LineWriter& w, const TagEventRecord& r, QByteArrayView received)
{
    const bool full = r.structLength() == TagEventRecord::length;
    forEachEventField([&](auto constant) {
        constexpr const EventField& field = decltype(constant)::field;
        if (!field.inHead && !full)
            return;
        // The first field is always there (the head's): it opens the object.
        w.text(decltype(constant)::index == 0 ? "{\"" : ",\"").text(field.name);
        if constexpr (field.asNumber)
            w.text("\":").decimal<field.width>(field.value(r));
        else
            w.text("\":\"").hex(field.value(r), field.width).text("\"");
        if constexpr (field.decimalName != nullptr)
            w.text(",\"").text(field.decimalName).text("\":").decimal<field.width>(field.value(r));
    });
    w.text(",\"received\":\"").received(received).text("\"}\n");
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
            w.received(received).text("  ");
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

void ReceivedTime::make(qint64 msecsSinceEpoch)
{
    shown_ = msecsSinceEpoch;
    const QByteArray made = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::UTC)
                                .toString(Qt::ISODateWithMs)
                                .toLatin1();
    text_ = made.size() == textSize ? made : made.left(textSize).leftJustified(textSize);
}

} // namespace dravion::cli
