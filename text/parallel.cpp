#include "text/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <latch>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace pelrin {
namespace {

// The processors this process may run on (taskset, a cgroup's cpuset), which
// may be fewer than the machine has.
std::size_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

void ParallelFor(std::size_t count, std::size_t min_piece,
                 const std::function<void(std::size_t, std::size_t)>& work) {
  if (count == 0) return;
  const std::size_t by_size = count / std::max<std::size_t>(1, min_piece);
  const std::size_t pieces =
      std::max<std::size_t>(1, std::min({UsableProcessors(), kMaxPieces, by_size}));
  if (pieces == 1) {
    work(0, count);
    return;
  }
  // Piece i starts at i * per plus one item for each earlier piece that
  // takes one of the extra count % pieces.
  const std::size_t per = count / pieces;
  const std::size_t extra = count % pieces;
  auto bounds = [&](std::size_t i) {
    const std::size_t begin = i * per + std::min(i, extra);
    return std::pair{begin, begin + per + (i < extra ? 1 : 0)};
  };
  std::vector<std::thread> threads;
  std::vector<std::pair<std::size_t, std::size_t>> unstarted;
  threads.reserve(pieces - 1);
  // The threads wait until all are made: making one maps its stack, which
  // waits for the page faults of those already at work and would spread the
  // starts over many milliseconds.
  std::latch all_made(1);
  for (std::size_t i = 1; i < pieces; ++i) {
    const auto [begin, end] = bounds(i);
    try {
      threads.emplace_back([&work, &all_made, begin, end] {
        all_made.wait();
        work(begin, end);
      });
    } catch (const std::system_error&) {  // no thread to be had (RLIMIT_NPROC, memory)
      unstarted.emplace_back(begin, end);
    }
  }
  all_made.count_down();
  const auto [begin, end] = bounds(0);
  work(begin, end);
  for (const auto& [b, e] : unstarted) work(b, e);
  for (std::thread& t : threads) t.join();
}

}  // namespace pelrin
