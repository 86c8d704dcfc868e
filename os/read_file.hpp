#pragma once
// Reading a whole file into memory: the one reader behind the configuration
// file, the attached file and the media-type files. It knows nothing of what
// the bytes are for; each caller turns a failure into its own error text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "os/unique_fd.hpp"

namespace pelrin {

// Where reading a file stopped, with the errno value that stopped it.
struct ReadFileError {
  enum class Step {
    kOpen,      // open() failed; nothing was read
    kRead,      // fstat() or a read() failed after the file was opened
    kAllocate,  // memory for the bytes ran out (a file too large, or a sparse
                // one that claims to be, up to a size no string can hold);
                // err is ENOMEM
  };
  Step step;
  int err;
  std::string read_before;  // the bytes read before the failure
};

// How open() treats a FIFO with no writer.
enum class FifoOpen {
  kWait,      // open() waits for a writer, as a plain open does
  kDontWait,  // open() returns at once; reads then block as usual, and see
              // the end at once when there is no writer
};

// The whole content of the file at path (up to its first NUL byte, as the
// system reads a path), read until read() reports the end; an interrupted
// read is retried. A regular file is read into a buffer of its size, then on
// to its end.
[[nodiscard]] std::expected<std::string, ReadFileError> ReadFile(
    const std::string& path, FifoOpen fifo_open = FifoOpen::kWait);

// The same read, from a descriptor the caller opened (and closes), from
// where it stands to the end. A failure of its fstat() or a read() is
// kRead; nothing here is kOpen.
[[nodiscard]] std::expected<std::string, ReadFileError> ReadOpenFile(int fd);

// A file opened for reading, and what fstat(2) and fstatfs(2) said of it
// then.
struct OpenedFile {
  UniqueFd fd;
  bool regular = false;
  // A regular file whose size tells what it holds: not on /proc or /sys,
  // whose files give a size of 0 or of a page whatever they hold.
  bool sized = false;
  std::uint64_t size = 0;  // st_size at open, for a regular file
};

// Opens the file at path as ReadFile does, and takes its status. A sized
// file is also read for one byte where it begins (pread(2), the offset left
// alone), so that a file that opens but can't be read fails here, with the
// kRead step, as it would for ReadFile.
[[nodiscard]] std::expected<OpenedFile, ReadFileError> OpenFile(
    const std::string& path, FifoOpen fifo_open = FifoOpen::kWait);

// The rest of an opened file, read as ReadFile reads it.
[[nodiscard]] std::expected<std::string, ReadFileError> ReadRest(OpenedFile& file);

// Reads from fd until into is full or the file ends; an interrupted read is
// retried. Returns the count, less than into.size() only at the end of the
// file, or the errno value of the read that failed (the count read before
// it then in *before).
[[nodiscard]] std::expected<std::size_t, int> ReadFull(int fd, std::span<char> into,
                                                       std::size_t* before = nullptr);

}  // namespace pelrin
