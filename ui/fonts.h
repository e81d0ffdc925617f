#pragma once

namespace dravion::ui {

// The windows name the fonts of the desktop they were first drawn for: "MS Sans Serif",
// "System" and "Courier". Where a family is missing its nearest metric equivalent stands in,
// so that every caption fits its control as it did there.
void useFontEquivalents();

} // namespace dravion::ui
