#include "quillet/copiedlines.h"

#include "protocol/eventline.h"

#include <new>

namespace quillet {

namespace {

const QString plainText = QStringLiteral("text/plain");

} // namespace

CopiedLines::CopiedLines(const EventListModel& list, std::vector<std::pair<qint64, qint64>> ranges)
    : rows_(list.rowsOf(ranges)), ranges_(std::move(ranges))
{
    for (const auto& [first, last] : ranges_)
        count_ += last - first + 1;
}

QStringList CopiedLines::formats() const
{
    return {plainText};
}

bool CopiedLines::hasFormat(const QString& mimeType) const
{
    return mimeType == plainText;
}

QByteArray CopiedLines::lines() const
{
    ++made_;
    // Every line has the same length: the text is written in place, line by line.
    constexpr qsizetype lineBytes = dravion::eventLineLength + 1;
    QByteArray text(count_ * lineBytes, Qt::Uninitialized);
    char* at = text.data();
    for (const auto& [first, last] : ranges_) {
        for (qint64 row = first; row <= last; ++row) {
            dravion::writeEventLine(rows_.recordAt(row), at);
            at[dravion::eventLineLength] = '\n';
            at += lineBytes;
        }
    }
    return text;
}

QVariant CopiedLines::retrieveData(const QString& mimeType, QMetaType) const
{
    // The text's bytes (ASCII, so UTF-8 too); a paste that asks for a string gets them as one.
    if (mimeType != plainText)
        return {};
    try {
        return lines();
    } catch (const std::bad_alloc&) {
        return {}; // no memory for the text: the paste gets nothing, the tool goes on
    }
}

} // namespace quillet
