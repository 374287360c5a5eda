// Streams: opening, checked closing and reading a block at an offset.
#include "geotools.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include <unistd.h>

FilePtr open_file(const std::string& path, const char* mode) {
  return FilePtr(std::fopen(path.c_str(), mode));
}

bool close_file_checked(FilePtr& file) {
  std::FILE* f = file.release();
  if (!f) return false;
  // An error left on the stream by earlier reads or writes fails the close too, even when fclose
  // succeeds.
  bool ok = std::ferror(f) == 0;
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

// Reads exactly size bytes at offset. With a descriptor, pread is repeated over short reads and
// EINTR and leaves the stream's position alone; otherwise it seeks and freads. pread returning 0
// at end of file counts as failure.
bool read_block_at(std::FILE* stream, void* buffer, size_t size, int64_t offset) {
  const int fd = fileno(stream);
  if (fd < 0)
    return fseeko(stream, offset, SEEK_SET) == 0 && std::fread(buffer, size, 1, stream) == 1;
  char* at = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = pread(fd, at, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n, offset += n, size -= static_cast<size_t>(n);
  }
  return true;
}

std::unique_ptr<char[]> load_block(std::FILE* stream, int64_t offset, size_t size,
                                   const char* read_error) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) {
    std::fputs("out of memory error\n", stderr);
    return nullptr;
  }
  // A zero size or a null stream is reported with read_error like a failed read, and nullptr is
  // returned.
  if (size == 0 || !stream || !read_block_at(stream, buffer.get(), size, offset)) {
    std::fprintf(stderr, "%s\n", read_error);
    return nullptr;
  }
  return buffer;
}
