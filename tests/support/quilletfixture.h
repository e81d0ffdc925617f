#pragma once

// The real event tool window connected to the in-process simulated reader, with the boxes it
// shows recorded instead of shown; each box notes the lower list's lines when it came up. The
// save dialog is answered by the fixture too.
#include "gui/dialogs.h"
#include "quillet/quillet_u1.h"
#include "tests/support/toolfixture.h"

#include <functional>

namespace dravion::support {

// A question of the save dialog: what the window asked.
struct SaveQuestion
{
    QString caption;
    QString suggestedPath;
    QString filter;
};

class QuilletFixture : public ToolFixture<quillet::TForm1>
{
public:
    explicit QuilletFixture(sim::Options options = {});
    ~QuilletFixture();
    QuilletFixture(const QuilletFixture&) = delete;
    QuilletFixture& operator=(const QuilletFixture&) = delete;

    // The save dialog's seam, for as long as the fixture lives: each question is noted in
    // `saveQuestions`, then `whenAsked` runs (if set), and `savePath` is the answer (empty: the
    // dialog was cancelled).
    QList<SaveQuestion> saveQuestions;
    QString savePath;
    std::function<void()> whenAsked;

    // The seven field boxes, in the order of a record's fields.
    static constexpr const char* fieldBoxNames[] = {
        "edit_init",   "edit_cmd",       "edit_length",   "edit_action",
        "edit_tag_id", "edit_timestamp", "edit_filterset"};
    QStringList fieldTexts() const { return texts(fieldBoxNames); }
    void setFieldTexts(const QString& text) const;

    // The upper list (buffered events) and the lower one (everything else).
    QStringList upper() const { return lines("listtag"); }
    QStringList lower() const { return lines("inpRecElse"); }

    // Sends the marker record and waits until it is the lower list's last line: every record sent
    // before it has been listed then. The marker stays listed. Checks as it goes: run it through
    // STEP.
    void sync(int timeout = 5000);
    static const QByteArray marker;

private:
    gui::SavePathAsker previousAsker_;
};

} // namespace dravion::support
