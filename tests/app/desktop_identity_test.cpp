// The names and the icon the desktop sees.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QWidget>

#include "app/desktop_identity.h"

namespace lumetta {
namespace {

TEST(DesktopIdentity, NamesMatchTheDesktopEntryAndEveryWindowCarriesTheIcon) {
  declare_desktop_identity();
  EXPECT_EQ(QGuiApplication::desktopFileName(), LUMETTA_TEST_APP_ID) << "the installed desktop entry's name";
  EXPECT_EQ(QCoreApplication::applicationName(), "lumetta-player");
  EXPECT_FALSE(QCoreApplication::organizationName().isEmpty()) << "QSettings needs it for its file name";

  // Each rendered size is in the resource and drawn (not blank).
  for (int size : {16, 32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    const QImage image = program_icon().pixmap(QSize(size, size)).toImage();
    ASSERT_EQ(image.size(), QSize(size, size));
    EXPECT_GT(qAlpha(image.pixel(size / 2, size / 2)), 0) << "the middle of the icon is painted";
  }

  QWidget window;
  EXPECT_EQ(window.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
  EXPECT_FALSE(window.windowIcon().isNull());
}

}  // namespace
}  // namespace lumetta
