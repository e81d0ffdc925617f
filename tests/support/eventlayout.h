#pragma once

// The event display's line of a record, made from the record's bytes by the tests themselves, to
// hold the event tool's own lines against.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace dravion::support {

// Each field's bytes, last first, as upper-case hex, two blanks between the fields; a record that
// is not a full event record (its Struct_Length is not 25) shows its head's three fields only,
// then blanks to the full line's 62 characters.
inline QString laidOutLine(QByteArrayView bytes)
{
    const auto field = [bytes](int at, int size) {
        QByteArray lastFirst;
        for (int i = at + size - 1; i >= at; --i)
            lastFirst += bytes.sliced(i, 1);
        return lastFirst.toHex().toUpper();
    };
    QByteArray line = field(0, 4) + "  " + field(4, 2) + "  " + field(6, 2);
    if (field(6, 2) == "0019")
        line += "  " + field(8, 1) + "  " + field(9, 8) + "  " + field(17, 7) + "  " + field(24, 1);
    else
        line += QByteArray(42, ' ');
    return QString::fromLatin1(line);
}

} // namespace dravion::support
