/*
 * Extracts each singer's melody on a one-thread pool and draws the chosen singer's melody, with
 * the user's own sung pitch, over the panel's lanes. MelodyWorker gives each job the cancel flag
 * current when the job starts. cancel() sets that flag and swaps in a fresh one, so results of
 * older jobs are dropped on the GUI thread before any signal is sent. VoiceStrip::set_song resets
 * all per-song state. follow() requests the chosen singer's melody once and recomputes the pitch
 * range when the choice changes. paintEvent maps seconds to panel x and pitch to y over the union
 * of all lanes.
 */
#include "windows/voice_strip.h"

#include <QDir>
#include <QEvent>
#include <QFontMetrics>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>

#include "voice/melody_cache.h"
#include "windows/practice_panel.h"

namespace lumetta {
namespace {

// A melody spanning less than this is still drawn over this many semitones,
// so a held note does not fill the strip from top to bottom.
constexpr float kLeastSpanSemitones = 12.0f;
// Room above the highest and below the lowest note, in semitones.
constexpr float kPadSemitones = 1.0f;
// Pixels kept clear after one note label before the next label may start.
constexpr int kLabelGapPx = 4;
// Frames further apart than this are not joined: a breath is a gap.
constexpr double kJoinGapSeconds = 0.025;

}  // namespace

QString melody_cache_folder() {
  return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/melodies");
}

MelodyWorker::MelodyWorker(QString cache_folder, QObject* parent)
    : QObject(parent), cache_folder_(std::move(cache_folder)) {
  // One track at a time: the other core plays the song.
  pool_.setMaxThreadCount(1);
  // Each flag is shared by every job started while it is current.
  cancelled_ = std::make_shared<std::atomic<bool>>(false);
}

MelodyWorker::~MelodyWorker() {
  // Cancel first so queued jobs return at once and finished ones emit nothing, then block until
  // the pool is idle.
  cancel();
  pool_.waitForDone();
}

void MelodyWorker::cancel() {
  *cancelled_ = true;
  // Setting the old flag stops the jobs holding it; the new flag leaves jobs started after this
  // call unaffected.
  cancelled_ = std::make_shared<std::atomic<bool>>(false);
}

void MelodyWorker::wait() { pool_.waitForDone(); }

void MelodyWorker::start(const QString& track_path, int song, int singer) {
  // QPointer lets the queued lambdas see whether the worker was destroyed before they ran.
  const QPointer<MelodyWorker> self(this);
  // The job copies everything it needs as strings and ints, so it never reads the worker's members
  // off the GUI thread.
  pool_.start([self, cancelled = cancelled_, song, singer, path = track_path.toStdString(),
               folder = cache_folder_.toStdString()] {
    // A job cancelled while still queued does nothing.
    if (*cancelled) return;
    voice::MelodyOptions options;
    // The lambda's shared_ptr keeps this flag alive for the whole run.
    options.cancel = cancelled.get();
    ErrorOr<voice::Melody> taken = [&] {
      // An empty folder means extracting directly, with no cache.
      if (folder.empty()) return voice::melody_of_file(path, options);
      // A failure to create the folder is not reported here; the outcome comes from the cache call
      // alone.
      std::error_code ignored;
      std::filesystem::create_directories(folder, ignored);
      return voice::MelodyCache(folder).melody_of(path, options);
    }();
    if (taken) {
      // Held as shared_ptr to const so the signal can hand the frames to receivers without copying
      // them.
      auto melody = std::make_shared<const voice::Melody>(std::move(taken.value()));
      // Queued to the worker's own thread; the flag is checked again there because cancel may run
      // after extraction has finished.
      QMetaObject::invokeMethod(self.data(), [self, cancelled, song, singer, melody] {
        if (self && !*cancelled) emit self->melody_found(song, singer, melody);
      }, Qt::QueuedConnection);
    } else {
      const QString why = QString::fromStdString(taken.error().text());
      QMetaObject::invokeMethod(self.data(), [self, cancelled, song, singer, why] {
        if (self && !*cancelled) emit self->melody_failed(song, singer, why);
      }, Qt::QueuedConnection);
    }
  });
}

// Covers the panel exactly, paints no background and takes no mouse or focus, so the panel beneath
// stays usable.
VoiceStrip::VoiceStrip(PracticePanel& panel, QString cache_folder) : QWidget(&panel), panel_(panel) {
  setObjectName(QStringLiteral("VoiceStrip"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  setGeometry(panel.rect());
  panel.installEventFilter(this);
  worker_ = new MelodyWorker(std::move(cache_folder), this);
  connect(worker_, &MelodyWorker::melody_found, this,
          [this](int song, int singer, std::shared_ptr<const voice::Melody> melody) {
            // Results for a song replaced since the request, or for a singer out of range, are
            // discarded.
            if (song != song_ || singer < 0 || singer >= kSingerCount) return;
            // emplace replaces any earlier entry; the note list is derived once here rather than
            // on every paint.
            SingerMelody& kept = melodies_[static_cast<size_t>(singer)].emplace();
            kept.notes = voice::notes_of_melody(melody->frames);
            kept.melody = std::move(melody);
            if (singer == panel_.chosen_singer()) {
              shown_singer_ = -1;  // its range is taken afresh
              // follow() recomputes the range only when the chosen singer differs from
              // shown_singer_, which is why that was reset.
              follow();
            }
          });
  // A track that cannot be read is named in the panel's corner; the rest works.
  connect(worker_, &MelodyWorker::melody_failed, this, [this](int song, int, const QString& why) {
    if (song == song_) panel_.show_notice(why);
  });
}

void VoiceStrip::set_song(int song, int mix_rate_hz, std::function<QString(int)> track_path) {
  // Cancelling before song_ changes means the old song's jobs emit nothing, even those already
  // queued.
  worker_->cancel();
  song_ = song;
  mix_rate_hz_ = mix_rate_hz;
  track_path_ = std::move(track_path);
  melodies_ = {};
  // A cleared asked_ lets each singer be requested again for the new song.
  asked_ = {};
  sung_.clear();
  shown_singer_ = -1;
  drawn_labels_.clear();
  update();
  follow();
}

void VoiceStrip::follow() {
  const TrackIndex chosen = panel_.chosen_singer();
  // Song 0 or no path function means there is no song. Each singer is requested at most once per
  // song, even if its job fails.
  if (song_ != 0 && track_path_ && chosen >= 0 && chosen < kSingerCount && !asked_[static_cast<size_t>(chosen)]) {
    take(chosen);
  }
  if (chosen == shown_singer_) return;
  shown_singer_ = chosen;
  // A zero range means nothing can be drawn: y_of_midi and paintEvent both stop while high <= low.
  low_midi_ = high_midi_ = 0.0f;
  if (const SingerMelody* shown = melody(chosen)) {
    // The start values sit outside the MIDI range, so high stays 0 when no frame is voiced.
    float low = 200.0f, high = 0.0f;
    for (const voice::PitchFrame& f : shown->melody->frames) {
      if (!f.voiced) continue;
      low = std::min(low, f.midi);
      high = std::max(high, f.midi);
    }
    if (high > 0.0f) {
      const float middle = (low + high) / 2.0f;
      // Example: voiced pitches 60..64 give middle 62 and half max(12,4)/2+1 = 7, so the range is
      // 55..69.
      const float half = std::max(kLeastSpanSemitones, high - low) / 2.0f + kPadSemitones;
      low_midi_ = std::floor(middle - half);
      high_midi_ = std::ceil(middle + half);
    }
  }
  update();
}

void VoiceStrip::take(TrackIndex singer) {
  // Marked before the job runs, so the next tick's follow() does not start it twice.
  asked_[static_cast<size_t>(singer)] = true;
  worker_->start(track_path_(singer), song_, singer);
}

const SingerMelody* VoiceStrip::melody(TrackIndex singer) const {
  if (singer < 0 || singer >= kSingerCount) return nullptr;
  const auto& kept = melodies_[static_cast<size_t>(singer)];
  return kept ? &*kept : nullptr;
}

QColor VoiceStrip::line_colour() { return QColor(235, 120, 0); }
QColor VoiceStrip::sung_colour() { return QColor(20, 150, 230); }

void VoiceStrip::add_sung(double song_seconds, float midi) {
  // A seek back starts the trace afresh: what was sung before is elsewhere.
  if (!sung_.empty() && song_seconds < sung_.back().song_seconds - kJoinGapSeconds) sung_.clear();
  sung_.push_back({song_seconds, midi});
  // Drops points from the front up to the first one inside the window; at 100 s, points before 70
  // s go.
  if (sung_.front().song_seconds < song_seconds - kSungSecondsKept) {
    const auto kept_from = std::find_if(sung_.begin(), sung_.end(), [&](const SungPoint& point) {
      return point.song_seconds >= song_seconds - kSungSecondsKept;
    });
    sung_.erase(sung_.begin(), kept_from);
  }
  // Only the melody area is repainted.
  update(melody_rect());
}

void VoiceStrip::clear_sung() {
  sung_.clear();
  update(melody_rect());
}

// The rectangle from the first lane to the last, spanning every lane's height.
QRect VoiceStrip::melody_rect() const { return panel_.lane_rect(0).united(panel_.lane_rect(kSingerCount - 1)); }

std::optional<int> VoiceStrip::y_of_midi(float midi) const {
  if (high_midi_ <= low_midi_) return std::nullopt;
  const QRect area = melody_rect();
  const double share = (midi - low_midi_) / (high_midi_ - low_midi_);
  // low_midi_ maps to the bottom pixel and high_midi_ to the top. For 55..69 in a 141 px area, 62
  // has share 0.5 and sits 70 px above the bottom.
  return area.bottom() - int(std::lround(share * (area.height() - 1)));
}

bool VoiceStrip::eventFilter(QObject* watched, QEvent* event) {
  // Keeps the strip the panel's size.
  if (watched == &panel_ && event->type() == QEvent::Resize) setGeometry(panel_.rect());
  // Returns the base result, so the panel still receives every event.
  return QWidget::eventFilter(watched, event);
}

void VoiceStrip::paintEvent(QPaintEvent*) {
  // Cleared before any early return, so the labels reflect only the latest paint.
  drawn_labels_.clear();
  const SingerMelody* shown = melody(shown_singer_);
  // These guards make every optional dereference of y_of_midi below valid.
  if (!shown || high_midi_ <= low_midi_ || mix_rate_hz_ <= 0) return;
  QPainter p(this);
  const QRect area = melody_rect();
  p.setClipRect(area);
  p.setRenderHint(QPainter::Antialiasing);
  // The panel places frames at the mix rate; the melody counts seconds.
  auto x_of = [&](double seconds) { return panel_.x_of(std::llround(seconds * mix_rate_hz_)); };
  const double from_s = double(panel_.view_from()) / mix_rate_hz_;
  const double to_s = double(panel_.view_to()) / mix_rate_hz_;

  QPainterPath path;
  bool joined = false;
  double last_s = -1.0;
  // Frame i stands at i * kFrameSeconds: the view's first is found at once,
  // and a repaint of the playhead's strip costs only what is in view.
  const auto& all = shown->melody->frames;
  // Starts one frame before the view's first frame, clamped to the frame count, so the search
  // skips nothing in view.
  const size_t first = size_t(std::clamp(std::floor(from_s / voice::kFrameSeconds) - 1.0, 0.0, double(all.size())));
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(first); it != all.end(); ++it) {
    const voice::PitchFrame& f = *it;
    // One frame of margin on each side lets the line reach the view's edges; the break relies on
    // frames being in time order.
    if (f.seconds < from_s - voice::kFrameSeconds) continue;
    if (f.seconds > to_s + voice::kFrameSeconds) break;
    // An unvoiced frame ends the current stroke.
    if (!f.voiced) {
      joined = false;
      continue;
    }
    const QPointF at(x_of(f.seconds), *y_of_midi(f.midi));
    // A point joins the stroke only if it follows a voiced point within the join gap; otherwise it
    // starts a new stroke.
    if (joined && f.seconds - last_s <= kJoinGapSeconds) {
      path.lineTo(at);
    } else {
      path.moveTo(at);
    }
    joined = true;
    last_s = f.seconds;
  }
  p.setPen(QPen(line_colour(), 2.0));
  p.drawPath(path);

  QPainterPath sung_path;
  joined = false;
  for (const SungPoint& point : sung_) {
    // Unvoiced points and points outside the view break the sung line.
    if (point.midi <= 0.0f || point.song_seconds < from_s || point.song_seconds > to_s) {
      joined = false;
      continue;
    }
    // Sung outside the part's range: held at its edge, still seen.
    const float midi = std::clamp(point.midi, low_midi_, high_midi_);
    const QPointF at(x_of(point.song_seconds), *y_of_midi(midi));
    if (joined && point.song_seconds - last_s <= kJoinGapSeconds) {
      sung_path.lineTo(at);
    } else {
      sung_path.moveTo(at);
    }
    joined = true;
    last_s = point.song_seconds;
  }
  p.setPen(QPen(sung_colour(), 2.0));
  p.drawPath(sung_path);

  // Each note's name above its start, where the one before leaves room.
  QFont small = font();
  // 80% of the widget's font, never below 6 points.
  small.setPointSizeF(std::max(6.0, small.pointSizeF() * 0.8));
  p.setFont(small);
  const QFontMetrics metrics(small);
  // The leftmost x at which the next label may start.
  int free_from_x = area.left();
  for (const voice::PartNote& note : shown->notes) {
    if (note.end_seconds < from_s || note.start_seconds > to_s) continue;
    const QString name = QString::fromStdString(voice::note_name(float(note.midi)));
    // A note that began before the view is labelled at the area's left edge.
    const int x = std::max(area.left(), x_of(note.start_seconds));
    // A label that would overlap the previous one is skipped, not moved.
    if (x < free_from_x) continue;
    // Placed 3 px above the note's line, but low enough that the text's top stays inside the area.
    const int y = std::max(area.top() + metrics.ascent(), *y_of_midi(float(note.midi)) - 3);
    p.drawText(x, y, name);
    drawn_labels_.push_back({name, x});
    free_from_x = x + metrics.horizontalAdvance(name) + kLabelGapPx;
  }
}

}  // namespace lumetta
