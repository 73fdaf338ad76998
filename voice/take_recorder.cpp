/*
 * Writes a recorded take as a mono FLAC file at the capture's rate. start builds the writer before
 * the recorder, append first discards any frames still owed to drop_first and then writes the
 * rest, and finish completes the file, or cancels it when nothing was kept. Releasing the writer
 * at the end makes any later append or finish return an error.
 */
#include "voice/take_recorder.h"

#include "sound/files/sound_file_writer.h"

namespace lumetta::voice {

ErrorOr<std::unique_ptr<TakeRecorder>> TakeRecorder::start(const std::string& path, int sample_rate_hz,
                                                           const std::string& comment) {
  sound::WriterOptions options;
  options.comment = comment;
  options.format = sound::FileFormat::Flac;
  options.sample_rate_hz = sample_rate_hz;
  options.channels = 1;
  // Not inside the new-expression: its storage may be taken before TRY returns early.
  auto writer = TRY(sound::SoundFileWriter::create(path, options));
  return std::unique_ptr<TakeRecorder>(new TakeRecorder(std::move(writer), path));
}

TakeRecorder::TakeRecorder(std::unique_ptr<sound::SoundFileWriter> writer, std::string path)
    : writer_(std::move(writer)), path_(std::move(path)) {}

TakeRecorder::~TakeRecorder() = default;

ErrorOr<void> TakeRecorder::append(std::span<const float> mono) {
  if (!writer_) return Error::at(path_, "the take is already finished");
  // Drops at most this block: with 300 owed and 256 given, all 256 go and 44 stay owed to the next
  // block.
  const size_t dropped = size_t(std::min<int64_t>(to_drop_frames_, int64_t(mono.size())));
  to_drop_frames_ -= int64_t(dropped);
  mono = mono.subspan(dropped);
  if (mono.empty()) return {};
  auto written = writer_->write(mono.data(), static_cast<int64_t>(mono.size()));
  // Counted only when written, so a take whose blocks were all dropped or failed reaches finish
  // with zero frames.
  if (written) frames_ += static_cast<int64_t>(mono.size());
  return written;
}

ErrorOr<void> TakeRecorder::finish() {
  if (!writer_) return Error::at(path_, "the take is already finished");
  if (frames_ == 0) {
    writer_->cancel();
    writer_.reset();
    return Error::at(path_, "nothing was recorded");
  }
  auto done = writer_->finish();
  writer_.reset();
  return done;
}

}  // namespace lumetta::voice
