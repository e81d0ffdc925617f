#pragma once

namespace dravion::gui {

// The windows name the fonts of the desktop they were first drawn for: "MS Sans Serif",
// "System" and "Courier". Where a family is missing its nearest metric equivalent stands in,
// so that every caption fits its control as it did there.
void useFontEquivalents();

// The windows are laid out for the classic desktop look: group box titles on their frame line,
// sunken edit boxes. The programs use the toolkit's style of that look on every platform, and
// the font equivalents above.
void useClassicLook();

} // namespace dravion::gui
