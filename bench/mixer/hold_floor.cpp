// The I/O floor of a tool that must hold the whole song in memory, as the
// player does: reads each file whole with plain read() into memory never
// touched before, then writes a file of the given size. It does no decoding
// and no mixing, so the gap between it and lumetta-mix is what those cost.
//   lumetta-bench-hold-floor OUT BYTES FILE...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: lumetta-bench-hold-floor OUT BYTES FILE...\n");
    return 2;
  }
  std::vector<std::unique_ptr<char[]>> held;
  for (int i = 3; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::perror(argv[i]);
      return 1;
    }
    held.emplace_back(new char[size_t(st.st_size)]);
    for (off_t done = 0; done < st.st_size;) {
      const ssize_t got = ::read(fd, held.back().get() + done, size_t(st.st_size - done));
      if (got <= 0) return 1;
      done += got;
    }
    ::close(fd);
  }
  // Written in 1 MiB pieces, as dd does.
  const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  std::vector<char> zeros(size_t(1) << 20);
  for (long long left = std::atoll(argv[2]); left > 0;) {
    const ssize_t put = ::write(out, zeros.data(), size_t(std::min<long long>(left, (long long)zeros.size())));
    if (put <= 0) return 1;
    left -= put;
  }
  return ::close(out) == 0 ? 0 : 1;
}
