// The player window's key table is the one place the keys are written: the
// README's key table and docs/controls.md's are the table's own text, each
// row names the keys it binds, no press is bound twice, and a press finds
// its row the way the window matches it (Shift passes unless a row asks
// for it; Ctrl, Alt and Meta never do).
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include "windows/player_keys.h"

namespace lumetta::testing {
namespace {

// The markdown table that follows `heading` in the file: its lines, from
// the heading row to the last row.
QString table_after(const QString& path, const QString& heading) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("(cannot read %1)").arg(path);
  const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
  const qsizetype at = lines.indexOf(heading);
  if (at < 0) return QStringLiteral("(no heading \"%1\" in %2)").arg(heading, path);
  QString table;
  for (qsizetype i = at + 1; i < lines.size(); ++i) {
    if (lines[i].startsWith(u'#')) break;
    if (lines[i].startsWith(u'|')) {
      table += lines[i] + u'\n';
    } else if (!table.isEmpty()) {
      break;
    }
  }
  return table;
}

TEST(PlayerKeys, TheDocsHoldTheKeyTableAsTheWindowHasIt) {
  struct Doc {
    const char* file;
    QString heading;
    QString table;
  };
  const QString panel_intro = QStringLiteral("With the practice panel shown (F2, or its button 練習 right of the song list):");
  const Doc docs[] = {
      {"README.md", "## Keys", key_table_markdown()},
      {"docs/controls.md", "## Keys (player window)", key_table_markdown()},
      {"README.md", panel_intro, practice_panel_key_table_markdown()},
      {"docs/controls.md", "## Keys (practice panel)", practice_panel_key_table_markdown()},
  };
  for (const Doc& doc : docs) {
    SCOPED_TRACE(std::string(doc.file) + " " + doc.heading.toStdString());
    const QString path = QStringLiteral(LUMETTA_SOURCE_DIR "/") + QString::fromUtf8(doc.file);
    const QString found = table_after(path, doc.heading);
    EXPECT_TRUE(found == doc.table)
        << "under \"" << doc.heading.toStdString() << "\" the table should read (windows/player_keys.cpp holds it):\n"
        << doc.table.toStdString() << "\nit reads:\n" << found.toStdString();
  }
}

// "1 to 9" names 1, 2, ..., 9.
bool in_a_range(const QString& keys, const QString& name) {
  const QRegularExpressionMatch range = QRegularExpression(QStringLiteral("(\\d) to (\\d)")).match(keys);
  return range.hasMatch() && name.size() == 1 && name >= range.captured(1) && name <= range.captured(2);
}

TEST(PlayerKeys, EachRowNamesItsKeysAndNoPressIsBoundTwice) {
  // Across both sections: a panel key must not shadow one of the window's.
  QSet<QString> bound;
  std::vector<KeyRow> rows = player_key_rows();
  rows.insert(rows.end(), practice_panel_key_rows().begin(), practice_panel_key_rows().end());
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(row.keys.toStdString());
    ASSERT_FALSE(row.presses.empty());
    for (const KeyPress& press : row.presses) {
      // By its own name ("Shift+←" as such), or inside a range of digits ("1 to 9").
      EXPECT_TRUE(row.keys.contains(press.name) || in_a_range(row.keys, press.name)) << press.name.toStdString();
      const QString chord = QStringLiteral("%1/%2").arg(int(press.key)).arg(int(press.modifiers));
      EXPECT_FALSE(bound.contains(chord)) << press.name.toStdString() << " is bound twice";
      bound.insert(chord);
    }
  }
  // Every singer has a key of their own.
  for (TrackIndex t = 0; t < kSingerCount; ++t) EXPECT_FALSE(key_names(KeyAction::SwitchSinger, {}, t).isEmpty()) << t;
}

TEST(PlayerKeys, APressFindsItsRowAsTheWindowMatchesIt) {
  struct Case {
    const char* what;
    int key;
    Qt::KeyboardModifiers modifiers;
    std::optional<KeyAction> action;  // nothing: not the window's
  };
  const Case cases[] = {
      {"Space", Qt::Key_Space, Qt::NoModifier, KeyAction::PlayOrStop},
      {"Shift passes where no row asks for it", Qt::Key_Space, Qt::ShiftModifier, KeyAction::PlayOrStop},
      {"+ is typed with Shift", Qt::Key_Plus, Qt::ShiftModifier, KeyAction::KeyUp},
      {"the keypad's mark passes", Qt::Key_Plus, Qt::KeypadModifier, KeyAction::KeyUp},
      {"→", Qt::Key_Right, Qt::NoModifier, KeyAction::SeekForward},
      {"Shift+→ is a row of its own", Qt::Key_Right, Qt::ShiftModifier, KeyAction::SeekForwardFine},
      {"0 is the tenth singer", Qt::Key_0, Qt::NoModifier, KeyAction::SwitchSinger},
      {"Ctrl+S", Qt::Key_S, Qt::ControlModifier, KeyAction::SaveMix},
      {"Ctrl with a key of the window", Qt::Key_Space, Qt::ControlModifier, std::nullopt},
      {"Alt with a key of the window", Qt::Key_P, Qt::AltModifier, std::nullopt},
      {"S alone", Qt::Key_S, Qt::NoModifier, std::nullopt},
      {"a key of no row", Qt::Key_Q, Qt::NoModifier, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KeyPress* press = find_key_press(c.key, c.modifiers);
    ASSERT_EQ(press != nullptr, c.action.has_value());
    if (press) {
      EXPECT_EQ(press->action, *c.action);
    }
  }
  EXPECT_EQ(find_key_press(Qt::Key_0, Qt::NoModifier)->singer, 9);
  EXPECT_EQ(key_sequence(KeyAction::SaveMix), QKeySequence(QKeySequence::Save)) << "the desktop's own save key";
}

}  // namespace
}  // namespace lumetta::testing
