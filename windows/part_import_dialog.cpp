/*
 * Lays out one grid row of editable controls for each part guess of a song, then turns the rows
 * back into a manifest and writes it. The constructor builds one Row per PartGuess in the order of
 * song.parts, so rows_[i] always pairs with song_.parts[i], and manifest() depends on that
 * pairing. save() writes through parts::save_manifest, shows the outcome in result_, passes it to
 * tell_, and emits saved() only when the write succeeded. Save closes the dialog only when save()
 * returns true; a failure leaves it open with the reason shown.
 */
#include "windows/part_import_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <array>
#include <vector>

namespace lumetta {
namespace {

const QString kTitle = QStringLiteral("取り込みの確認");
const QString kIntro = QStringLiteral(
    "「%1」のパートを次のように読み込みました。直して保存すると %2 に書き、曲をそれで読み込み直します"
    "(再生中なら次に曲を選んだときから)。");
// name_of picks from these by index: 1 name, 2 role, 3 channel, 4 offset, 5 level. Column 0 holds
// the file label.
const std::array<QString, 6> kHeadings = {QStringLiteral("ファイル"), QStringLiteral("名前"),
                                          QStringLiteral("役割"),     QStringLiteral("チャンネル"),
                                          QStringLiteral("オフセット"), QStringLiteral("レベル")};
// A control's accessible name: its part's file, then what it sets.
const QString kControlName = QStringLiteral("%1 %2");
const QString kFoundOffset = QStringLiteral("検出値 %1 ms");
const QString kFoundOffsetDescription = QStringLiteral("伴奏や全体ミックスとの相関で見つけたオフセットを使う");
const QString kGuessed = QStringLiteral(" (推定)");
const QString kSave = QStringLiteral("保存");
const QString kClose = QStringLiteral("閉じる");
const QString kSaved = QStringLiteral("「%1」に保存しました。");
const QString kNotSaved = QStringLiteral("保存できませんでした: %1");

// The text is what the combo box shows; the value is stored as the item's data, and manifest()
// reads it back through currentData().
struct Choice {
  QString text;
  int value;
};
const std::array<Choice, 3> kRoles = {{{QStringLiteral("声部 (voice)"), int(parts::PartRole::Voice)},
                                       {QStringLiteral("伴奏 (accompaniment)"), int(parts::PartRole::Accompaniment)},
                                       {QStringLiteral("全体 (full mix)"), int(parts::PartRole::FullMix)}}};
const std::array<Choice, 4> kChannels = {{{QStringLiteral("両方 (both)"), int(parts::ChannelPick::Both)},
                                          {QStringLiteral("左 (left)"), int(parts::ChannelPick::Left)},
                                          {QStringLiteral("右 (right)"), int(parts::ChannelPick::Right)},
                                          {QStringLiteral("合計 (sum)"), int(parts::ChannelPick::Sum)}}};

// Only the first `offered` choices are added. When `value` is not among them, findData gives -1
// and std::max falls back to index 0. For example, a mono file offered one channel with a guess of
// Left shows Both.
template <size_t N>
QComboBox* choice_box(const std::array<Choice, N>& choices, int value, size_t offered, QWidget* parent) {
  auto* box = new QComboBox(parent);
  for (size_t i = 0; i < offered; ++i) box->addItem(choices[i].text, choices[i].value);
  box->setCurrentIndex(std::max(0, box->findData(value)));
  return box;
}

// The range is set before the value so the value is clamped into this range. Set the other way
// round, it would first be clamped to the spin box's default range. With keyboard tracking off,
// valueChanged fires only when an entry is committed, not on each keystroke.
QDoubleSpinBox* number_box(double low, double high, double value, const QString& suffix, QWidget* parent) {
  auto* box = new QDoubleSpinBox(parent);
  box->setRange(low, high);
  box->setDecimals(1);
  box->setSuffix(suffix);
  box->setValue(value);
  box->setKeyboardTracking(false);
  return box;
}

}  // namespace

PartImportDialog::PartImportDialog(const PartSongInfo& song, std::function<void(const QString&)> tell, QWidget* parent)
    : QDialog(parent), song_(song), tell_(std::move(tell)) {
  setObjectName(QStringLiteral("PartImportDialog"));
  setWindowTitle(kTitle);
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel(kIntro.arg(QString::fromStdString(song.title), QString::fromUtf8(parts::kManifestFileName)), this);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  auto* area = new QScrollArea(this);
  area->setWidgetResizable(true);
  area->setAccessibleName(kTitle);
  auto* table = new QWidget(area);
  auto* grid = new QGridLayout(table);
  for (size_t c = 0; c < kHeadings.size(); ++c) grid->addWidget(new QLabel(kHeadings[c], table), 0, int(c));
  for (const PartGuess& part : song.parts) {
    // Grid row 0 holds the headings, so the part rows start at 1.
    const int r = int(rows_.size()) + 1;
    const QString file = QString::fromStdString(part.file_name);
    // Captures `file` by reference, so it may be used only within this iteration.
    auto name_of = [&](size_t heading) { return kControlName.arg(file, kHeadings[heading]); };
    auto* file_label = new QLabel(file, table);
    file_label->setTextFormat(Qt::PlainText);
    grid->addWidget(file_label, r, 0);
    Row row;
    row.name = new QLineEdit(QString::fromStdString(part.name), table);
    row.role = choice_box(kRoles, int(part.role), kRoles.size(), table);
    // Only the shown text of the selected item is marked; its data is untouched, so manifest()
    // still reads the same role.
    if (!part.role_known) row.role->setItemText(row.role->currentIndex(), row.role->currentText() + kGuessed);
    // A mono file has no sides to pick.
    row.channel = choice_box(kChannels, int(part.channel), part.channels == 2 ? kChannels.size() : 1, table);
    row.offset_ms = number_box(-parts::kMaxOffsetMs, parts::kMaxOffsetMs, part.offset_ms, QStringLiteral(" ms"), table);
    row.level_db = number_box(parts::kMinLevelDb, parts::kMaxLevelDb, part.level_db, QStringLiteral(" dB"), table);
    auto* offset_cell = new QWidget(table);
    auto* offset_layout = new QHBoxLayout(offset_cell);
    offset_layout->setContentsMargins(0, 0, 0, 0);
    offset_layout->addWidget(row.offset_ms);
    if (part.offset_found) {
      // The found offset is shown with one decimal: 12.34 reads 12.3 ms. The click sets the full
      // value, and the box clamps it to ±kMaxOffsetMs.
      row.found_offset = new QPushButton(kFoundOffset.arg(part.found_offset_ms, 0, 'f', 1), offset_cell);
      row.found_offset->setAccessibleName(name_of(4) + u' ' + row.found_offset->text());
      row.found_offset->setAccessibleDescription(kFoundOffsetDescription);
      row.found_offset->setAutoDefault(false);
      // The offset box is the context object, so the connection is removed when the box goes.
      connect(row.found_offset, &QPushButton::clicked, row.offset_ms,
              [box = row.offset_ms, ms = part.found_offset_ms] { box->setValue(ms); });
      offset_layout->addWidget(row.found_offset);
    }
    row.name->setAccessibleName(name_of(1));
    row.role->setAccessibleName(name_of(2));
    row.channel->setAccessibleName(name_of(3));
    row.offset_ms->setAccessibleName(name_of(4));
    row.level_db->setAccessibleName(name_of(5));
    // Tab goes along the row as it reads, the found offset beside its box.
    std::vector<QWidget*> order = {row.name, row.role, row.channel, row.offset_ms};
    if (row.found_offset) order.push_back(row.found_offset);
    order.push_back(row.level_db);
    // Links the previous row's last control to this row's first, so Tab runs on from row to row.
    if (!rows_.empty()) setTabOrder(rows_.back().level_db, row.name);
    for (size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
    grid->addWidget(row.name, r, 1);
    grid->addWidget(row.role, r, 2);
    grid->addWidget(row.channel, r, 3);
    grid->addWidget(offset_cell, r, 4);
    grid->addWidget(row.level_db, r, 5);
    rows_.push_back(row);
  }
  // The rows stay together at the top however few they are.
  grid->setRowStretch(int(rows_.size()) + 1, 1);
  area->setWidget(table);
  layout->addWidget(area);

  result_ = new QLabel(this);
  result_->setObjectName(QStringLiteral("PartImportResult"));
  result_->setTextFormat(Qt::PlainText);
  result_->setWordWrap(true);
  layout->addWidget(result_);
  auto* buttons = new QDialogButtonBox(this);
  save_button_ = buttons->addButton(kSave, QDialogButtonBox::AcceptRole);
  save_button_->setObjectName(QStringLiteral("PartImportSave"));
  QPushButton* close = buttons->addButton(kClose, QDialogButtonBox::RejectRole);
  close->setObjectName(QStringLiteral("PartImportClose"));
  // Return in a field does not save by surprise: Save is pressed on purpose.
  save_button_->setAutoDefault(false);
  close->setAutoDefault(false);
  connect(save_button_, &QPushButton::clicked, this, [this] {
    if (save()) accept();
  });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  layout->addWidget(buttons);
  // The height grows 40 px per row from 160 and is capped at 560. Three rows give 280, and ten or
  // more rows give 560, with the scroll area taking the overflow.
  resize(860, std::min(560, 160 + 40 * int(rows_.size())));
}

parts::SongManifest PartImportDialog::manifest() const {
  parts::LoadedSong song;
  song.folder = song_.folder;
  // Prefers the title stored in the manifest read, when there is one, over the title the song was
  // loaded with.
  song.title = song_.manifest && song_.manifest->title ? *song_.manifest->title : song_.title;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    const PartGuess& guess = song_.parts[i];
    parts::LoadedPart part;
    part.file_name = guess.file_name;
    // A name left blank or only spaces falls back to the guessed name.
    part.name = row.name->text().trimmed().isEmpty() ? guess.name : row.name->text().trimmed().toStdString();
    part.role = parts::PartRole(row.role->currentData().toInt());
    part.channel = parts::ChannelPick(row.channel->currentData().toInt());
    part.offset_ms = row.offset_ms->value();
    part.level_db = row.level_db->value();
    // The stage has no control here; it comes from the PartGuess the dialog was given.
    part.stage = guess.stage;
    song.parts.push_back(std::move(part));
  }
  // Given the optional manifest read, which is empty when no manifest was found.
  return parts::manifest_for(song, song_.manifest);
}

bool PartImportDialog::save() {
  auto written = parts::save_manifest(song_.folder, manifest());
  // On success the text names the path that was written; on failure it carries the error's text.
  const QString text = written ? kSaved.arg(QFile::decodeName(written.value().c_str()))
                               : kNotSaved.arg(QString::fromStdString(written.error().text()));
  result_->setText(text);
  if (tell_) tell_(text);
  if (written) emit saved();
  return written.ok();
}

}  // namespace lumetta
