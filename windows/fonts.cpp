#include "windows/fonts.h"

#include <QFont>
#include <QStringList>

namespace lumetta {

void install_font_substitutes() {
  static const bool installed = [] {
    // IPAGothic and IPAPGothic keep the metrics of the faces they replace, so
    // the twips layout holds; the Noto faces only keep Japanese from boxes.
    QFont::insertSubstitutions(kFixedGothicFamily, {QStringLiteral("IPAGothic"), QStringLiteral("IPAゴシック"),
                                                    QStringLiteral("Noto Sans Mono CJK JP"),
                                                    QStringLiteral("Noto Sans CJK JP")});
    QFont::insertSubstitutions(kProportionalGothicFamily,
                               {QStringLiteral("IPAPGothic"), QStringLiteral("IPAPゴシック"),
                                QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans CJK JP")});
    return true;
  }();
  (void)installed;
}

}  // namespace lumetta
