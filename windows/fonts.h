// The Japanese gothic faces the windows are drawn in. Their designer named
// families that no machine here has ("ＭＳ ゴシック", "ＭＳ Ｐゴシック"), so
// those names are mapped, once, to installed gothics drawn to the same
// metrics (IPA fonts), with the Noto CJK faces as a fallback.
#pragma once

#include <QString>

namespace lumetta {

// Fixed-pitch gothic: the lyrics box.
inline const QString kFixedGothicFamily = QStringLiteral("ＭＳ ゴシック");
// Proportional gothic: every other control.
inline const QString kProportionalGothicFamily = QStringLiteral("ＭＳ Ｐゴシック");

// Maps the two family names above to installed faces. Safe to call any
// number of times; needs a QGuiApplication.
void install_font_substitutes();

}  // namespace lumetta
