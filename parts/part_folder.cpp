/*
 * Finds songs of part files and vets each file without decoding it. read_song_folder lists a
 * folder's visible regular files except the manifest, sorts them and probes each one.
 * probe_part_file first checks a WAV's chunks, then reads the header with libsndfile, takes an
 * MP3's channels and rate from MpegReader, and holds the format to mono or stereo at a plausible
 * rate. scan_part_folder treats the folder as one song when it yields any part or refusal;
 * otherwise each visible subfolder, one level down, may be a song. A failed file is kept as a
 * refusal only when its extension names a sound format.
 */
#include "parts/part_folder.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/wav_chunks.h"
#include "parts/mpeg_reader.h"

namespace lumetta::parts {
namespace {

namespace fs = std::filesystem;

// Rates a recording can have; outside this a header is damaged or hostile.
constexpr int kMinSampleRateHz = 1000;
constexpr int kMaxSampleRateHz = 768000;

std::string lower_ascii(std::string text) {
  // The cast matters because std::tolower on a negative char, such as a UTF-8 byte, is undefined.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Every file is tried; these are only the names for which a failure is worth
// telling: a score, a lyrics sheet or a cover picture beside the parts is not.
constexpr std::array<std::string_view, 17> kSoundExtensions = {
    ".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff", ".aifc",
    ".au",  ".caf",  ".w64",  ".rf64", ".m4a", ".aac", ".wma"};

bool is_hidden(const fs::path& path) {
  const std::string name = path.filename().string();
  // A name starting with a dot is hidden, so ".DS_Store" and "." entries are skipped.
  return !name.empty() && name.front() == '.';
}

struct FolderContents {
  std::vector<PartFile> parts;
  std::vector<Error> refused;
  int not_probed = 0;
  // not_probed is ignored here, so a folder whose files were all silently skipped counts as empty
  // and the scan looks into its subfolders instead.
  bool empty() const { return parts.empty() && refused.empty(); }
};

FolderContents read_song_folder(const fs::path& folder) {
  FolderContents contents;
  std::vector<fs::path> files;
  std::error_code error;
  // With the error_code overload, a folder that cannot be opened reads as empty instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::error_code type_error;
    // A file whose type cannot be read counts as not regular and is skipped.
    if (is_hidden(entry.path()) || !entry.is_regular_file(type_error)) continue;
    if (entry.path().filename() == kManifestFileName) continue;
    files.push_back(entry.path());
  }
  // All paths share one folder, so path order is file-name order.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    // Past the limit the song is refused anyway: the rest need not be opened.
    if (int(contents.parts.size()) > kMaxParts) {
      ++contents.not_probed;
      continue;
    }
    auto part = probe_part_file(path);
    if (part) {
      contents.parts.push_back(std::move(part.value()));
    } else if (has_sound_extension(path)) {
      contents.refused.push_back(part.error());
    }
  }
  return contents;
}

}  // namespace

bool has_sound_extension(const fs::path& path) {
  // The extension is lower-cased, so ".WAV" matches. A name with no extension gives an empty
  // string, which matches no entry.
  const std::string extension = lower_ascii(path.extension().string());
  return std::find(kSoundExtensions.begin(), kSoundExtensions.end(), extension) != kSoundExtensions.end();
}

ErrorOr<void> check_part_format(const std::string& name, int channels, int sample_rate_hz) {
  if (channels < 1 || channels > 2)
    return Error::at(name, "has " + std::to_string(channels) + " channels; a part is mono or stereo");
  if (sample_rate_hz < kMinSampleRateHz || sample_rate_hz > kMaxSampleRateHz)
    return Error::at(name, "has a sample rate of " + std::to_string(sample_rate_hz) + " Hz, which no recording has");
  return {};
}

ErrorOr<void> check_wav_chunks(const fs::path& path, const std::string& name) {
  // O_NONBLOCK keeps open from waiting on a FIFO, and the S_ISREG test below then leaves such a
  // file to libsndfile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};  // libsndfile says why it cannot be opened
  struct stat st {};
  unsigned char head[12]{};
  // Only a full 12-byte header with RIFF or RF64 and WAVE at offset 8 counts as WAV. A short read
  // or any other header passes unchecked.
  const bool wav = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, head, sizeof head, 0) == sizeof head &&
                   (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) &&
                   std::memcmp(head + 8, "WAVE", 4) == 0;
  const bool found = !wav || wav::find_data_chunk(
                                 [fd](uint64_t offset, void* out, size_t bytes) {
                                   // A partial read counts as failure, so a chunk running past the
                                   // end is not found.
                                   return ::pread(fd, out, bytes, off_t(offset)) == ssize_t(bytes);
                                 },
                                 uint64_t(st.st_size))
                                 .found;
  ::close(fd);
  if (!found) return Error::at(name, "is damaged: its header runs out before any sound data");
  return {};
}

ErrorOr<PartFile> probe_part_file(const fs::path& path) {
  const std::string name = path.filename().string();
  TRY(check_wav_chunks(path, name));
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    // With a null handle, libsndfile reports the error of the last failed sf_open.
    const std::string why = sf_strerror(nullptr);
    return Error::at(name, "cannot be read as sound (" + why + ")");
  }
  // Only the header fields are kept and nothing is decoded. For MP3, frames stays libsndfile's
  // estimate.
  sf_close(file);
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
    // What libmpg123 makes of it is what will be played (mpeg_reader.h).
    const std::unique_ptr<MpegReader> mpeg = TRY(MpegReader::open(path));
    info.channels = mpeg->channels();
    info.samplerate = mpeg->sample_rate_hz();
  }
  TRY(check_part_format(name, info.channels, info.samplerate));
  // The format is checked before length, so an empty file with three channels is refused for its
  // channels.
  if (info.frames <= 0) return Error::at(name, "holds no sound");
  PartFile part;
  part.path = path;
  part.file_name = name;
  part.channels = info.channels;
  part.sample_rate_hz = info.samplerate;
  part.estimated_frames = info.frames;
  part.sndfile_format = info.format;
  return part;
}

ErrorOr<PartScan> scan_part_folder(const fs::path& folder) {
  std::error_code error;
  // is_directory gives false on error, so a missing path is reported as not a folder.
  if (!fs::is_directory(folder, error)) return Error::at(folder.string(), "is not a folder");
  PartScan scan;
  auto add_song = [&](const fs::path& song_folder, FolderContents contents) {
    if (int(contents.parts.size()) > kMaxParts) {
      // For example, 33 parts, 2 refused files and 5 unprobed files give 40 files in the message.
      const size_t files = contents.parts.size() + contents.refused.size() + size_t(contents.not_probed);
      scan.refused_songs.push_back(Error::at(song_folder.filename().string(),
                                             "holds more than " + std::to_string(kMaxParts) + " parts (" +
                                                 std::to_string(files) + " files); a song holds at most " +
                                                 std::to_string(kMaxParts)));
      return;
    }
    PartSong song;
    song.folder = song_folder;
    song.title = song_folder.filename().string();
    song.files = std::move(contents.parts);
    song.refused = std::move(contents.refused);
    scan.songs.push_back(std::move(song));
  };

  // Canonicalising lets a folder given as "." take its real name as the song title. If
  // canonicalising fails, the path is used as given.
  const fs::path canonical = fs::weakly_canonical(folder, error);
  const fs::path own = error ? folder : canonical;
  FolderContents here = read_song_folder(own);
  // A folder with any part or refusal of its own is one song, and its subfolders are not looked
  // at.
  if (!here.empty()) {
    add_song(own, std::move(here));
  } else {
    std::vector<fs::path> subfolders;
    for (const auto& entry : fs::directory_iterator(own, error)) {
      std::error_code type_error;
      if (!is_hidden(entry.path()) && entry.is_directory(type_error)) subfolders.push_back(entry.path());
    }
    std::sort(subfolders.begin(), subfolders.end());
    for (const auto& sub : subfolders) {
      FolderContents contents = read_song_folder(sub);
      if (!contents.empty()) add_song(sub, std::move(contents));
    }
  }
  // The scan fails only when nothing was found at all; a scan whose songs were all refused still
  // succeeds.
  if (scan.songs.empty() && scan.refused_songs.empty())
    return Error::at(folder.string(), "holds no sound files, neither itself nor in its subfolders");
  return scan;
}

}  // namespace lumetta::parts
