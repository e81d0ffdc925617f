#pragma once

// The real flash tool window connected to the in-process simulated reader, with the boxes it
// shows recorded instead of shown.
#include "pelorin/pelorin_u1.h"
#include "tests/support/toolfixture.h"

#include <QAbstractItemView>

namespace dravion::support {

class PelorinFixture : public ToolFixture<pelorin::TForm1>
{
public:
    explicit PelorinFixture(sim::Options options = {});

    QAbstractItemView* taglist() const { return list("taglist"); }
    QStringList tags() const { return lines("taglist"); }

    // Clicks the entry as the user does (with Ctrl: the click that unselects a selected entry).
    void clickTag(int row, Qt::KeyboardModifiers modifiers = {}) const;
    void selectTag(int row) const { clickTag(row); }

    // Makes the marker tag enter and leave and waits for both: every record sent before them has
    // been handled then, and the list is as it was. Checks as it goes: run it through STEP.
    void sync(int timeout = 5000);
    static constexpr quint64 markerTag = 0x4D41524B45520000;
};

} // namespace dravion::support
