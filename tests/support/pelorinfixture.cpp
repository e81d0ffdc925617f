/*
 * Tag clicks and the marker round trip for the flash tool, built on the shared tool fixture.
 */
#include "tests/support/pelorinfixture.h"

#include "protocol/valuetexts.h"

namespace dravion::support {

PelorinFixture::PelorinFixture(sim::Options options) : ToolFixture(std::move(options)) {}

void PelorinFixture::clickTag(int row, Qt::KeyboardModifiers modifiers) const
{
    clickLine("taglist", row, modifiers);
}

void PelorinFixture::sync(int timeout)
{
    reader->sendEvent(CMD_TAG_EVENT, 1, markerTag);
    QTRY_VERIFY_WITH_TIMEOUT(tags().contains(tagText(markerTag)), timeout);
    reader->sendEvent(CMD_TAG_EVENT, 0, markerTag);
    // `timeout` limits only the first wait; this one has Qt's default of five seconds.
    QTRY_VERIFY(!tags().contains(tagText(markerTag)));
}

} // namespace dravion::support
