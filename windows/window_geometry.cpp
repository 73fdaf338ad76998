/*
 * Converts twip measurements to pixels at a given DPI, and centres a window on its screen's free
 * area.
 */
#include "windows/window_geometry.h"

#include <QScreen>
#include <QWidget>

namespace lumetta {

// Example: 100 twips at 96 DPI is 6.67, which rounds to 7 px.
int twips_to_pixels(int twips, qreal dots_per_inch) { return qRound(twips * dots_per_inch / kTwipsPerInch); }

// Width and height are rounded separately from the position.
QRect twips_to_pixels(const QRect& twips, qreal dots_per_inch) {
  return {twips_to_pixels(twips.left(), dots_per_inch), twips_to_pixels(twips.top(), dots_per_inch),
          twips_to_pixels(twips.width(), dots_per_inch), twips_to_pixels(twips.height(), dots_per_inch)};
}

void centre_on_screen(QWidget& window) {
  const QScreen* display = window.screen();
  // A window with no screen stays where it is.
  if (!display) return;
  QRect placed(QPoint(0, 0), window.size());
  placed.moveCenter(display->availableGeometry().center());
  window.move(placed.topLeft());
}

}  // namespace lumetta
