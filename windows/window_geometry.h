// Both windows are laid out in twips (1/1440 inch) and turned into pixels at
// the screen's logical DPI, so they keep their proportions on any screen.
#pragma once

#include <QRect>

class QWidget;

namespace lumetta {

inline constexpr int kTwipsPerInch = 1440;

// Twips to pixels at `dots_per_inch`, rounded to the nearest pixel.
int twips_to_pixels(int twips, qreal dots_per_inch);
QRect twips_to_pixels(const QRect& twips, qreal dots_per_inch);

// Places a top-level window in the middle of its screen's free area.
void centre_on_screen(QWidget& window);

}  // namespace lumetta
