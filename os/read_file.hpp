#pragma once
// Reading a whole file into memory: the one reader behind the configuration
// file, the attached file and the media-type files. It knows nothing of what
// the bytes are for; each caller turns a failure into its own error text.

#include <cstddef>
#include <expected>
#include <string>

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

}  // namespace pelrin
