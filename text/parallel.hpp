#pragma once
// Sharing one large job out over the processors: work on disjoint parts of
// one buffer (the blocks of a file read into it, the base64 lines of an
// attachment written into it). For such a job the cost is mostly page faults
// on fresh memory, one per 4 KiB, which the processors take side by side.

#include <cstddef>
#include <functional>

namespace pelrin {

// Calls work(begin, end) over [0, count) in consecutive pieces of at least
// min_piece items each: one piece per processor this process may run on, at
// most kMaxPieces. The first piece runs on the calling thread and each other
// on a thread of its own; a thread that can't be started leaves its piece to
// the calling thread. Returns once every piece is done. work must not throw
// and must touch nothing outside its own piece but what it only reads.
void ParallelFor(std::size_t count, std::size_t min_piece,
                 const std::function<void(std::size_t, std::size_t)>& work);

// Eight pieces fault a fresh buffer in about a quarter of the time one does;
// more compete for the same page allocator and gain nothing.
inline constexpr std::size_t kMaxPieces = 8;

}  // namespace pelrin
