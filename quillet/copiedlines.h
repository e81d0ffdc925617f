#pragma once

#include "quillet/eventlistmodel.h"

#include <QMimeData>

#include <utility>
#include <vector>

namespace quillet {

// Lines of a list copied to the clipboard: plain text, each line with its line end, in the
// list's order. The text is made only when it is pasted (a copy of ten million lines would
// otherwise make a gigabyte of text at once); until then the clipboard keeps the rows' records,
// which stay as they were copied when the list grows or is cleared.
class CopiedLines : public QMimeData
{
public:
    // `ranges`: the first and last row of each run of copied rows, in order, none overlapping.
    CopiedLines(const EventListModel& list, std::vector<std::pair<qint64, qint64>> ranges);

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

    qint64 lineCount() const { return count_; }
    // The text, made now.
    QByteArray lines() const;
    // How often the text was made: for tests.
    int madeCount() const { return made_; }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    EventListModel::Rows rows_;
    std::vector<std::pair<qint64, qint64>> ranges_;
    qint64 count_ = 0;
    mutable int made_ = 0;
};

} // namespace quillet
