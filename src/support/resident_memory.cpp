/*
 * Computes resident minus shared pages from /proc/self/statm and scales the difference to KiB,
 * returning nothing if opening, reading or parsing fails.
 */
#include "support/resident_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velora {

std::optional<long> anonymous_resident_kib() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  ssize_t got;
  do {
    got = ::read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  // "size resident shared ...", in pages; shared counts the file-backed ones.
  long size = 0, resident = 0, shared = 0;
  // A resident count below shared is refused too, as the difference would be negative.
  if (std::sscanf(text, "%ld %ld %ld", &size, &resident, &shared) != 3 || resident < shared) {
    return std::nullopt;
  }
  long page_kib = ::sysconf(_SC_PAGESIZE) / 1024;
  // With 4 KiB pages, 1000 resident and 300 shared give 2800.
  return (resident - shared) * page_kib;
}

}  // namespace velora
