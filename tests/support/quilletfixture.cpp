/*
 * Adds a scripted save dialog to the shared tool fixture, and a marker record that shows when
 * earlier records have been listed.
 */
#include "tests/support/quilletfixture.h"

#include "protocol/eventline.h"

namespace dravion::support {

// A head alone, with a command the reader never sends.
const QByteArray QuilletFixture::marker = BufferCommand::make(0x0399).bytes();

QuilletFixture::QuilletFixture(sim::Options options) : ToolFixture(std::move(options), "inpRecElse")
{
    previousAsker_ = gui::setSavePathAsker(
        [this](QWidget*, const QString& caption, const QString& suggested, const QString& filter) {
            saveQuestions.append({caption, suggested, filter});
            if (whenAsked)
                whenAsked();
            // Read after whenAsked has run, so that callback can still choose the answer.
            return savePath;
        });
}

QuilletFixture::~QuilletFixture()
{
    // Put back before the members go, as the installed asker uses them through `this`.
    gui::setSavePathAsker(std::move(previousAsker_));
}

void QuilletFixture::setFieldTexts(const QString& text) const
{
    for (const char* name : fieldBoxNames)
        edit(name)->setText(text);
}

void QuilletFixture::sync(int timeout)
{
    TagEventRecord record;
    record.receive(marker);
    // The list holds text, so the marker's bytes are turned into the line to wait for.
    const QString markerLine = dravion::eventLine(record);
    reader->sendRaw(marker);
    QTRY_VERIFY_WITH_TIMEOUT(line("inpRecElse", rowCount("inpRecElse") - 1) == markerLine, timeout);
}

} // namespace dravion::support
