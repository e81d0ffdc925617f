#include "tests/support/quilletfixture.h"

#include "protocol/eventline.h"

namespace dravion::support {

// A head alone, with a command the reader never sends.
const QByteArray QuilletFixture::marker = BufferCommand::make(0x0399).bytes();

QuilletFixture::QuilletFixture(sim::Options options) : ToolFixture(std::move(options), "inpRecElse")
{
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
    const QString markerLine = dravion::eventLine(record);
    reader->sendRaw(marker);
    QTRY_VERIFY_WITH_TIMEOUT(line("inpRecElse", rowCount("inpRecElse") - 1) == markerLine, timeout);
}

} // namespace dravion::support
