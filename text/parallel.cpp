#include "text/parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <latch>
#include <thread>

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

// A piece's work reads or encodes in a loop and calls nothing deep. A small
// stack keeps the threads out of the address space a run under "ulimit -v"
// needs for the message: the default is 8 MiB each, and glibc keeps the
// stacks of ended threads mapped for reuse.
constexpr std::size_t kPieceStack = 256 * 1024;

struct Piece {
  const std::function<void(std::size_t, std::size_t)>* work = nullptr;
  std::latch* all_made = nullptr;
  std::size_t begin = 0, end = 0;
  pthread_t thread{};
  bool started = false;
};

void* RunPiece(void* arg) {
  const Piece& p = *static_cast<const Piece*>(arg);
  // The threads wait until all are made: making one maps its stack, which
  // waits for the page faults of those already at work and would spread the
  // starts over many milliseconds.
  p.all_made->wait();
  (*p.work)(p.begin, p.end);
  return nullptr;
}

// Starts p on a thread of its own with every signal blocked, so that signals
// go to the calling thread as before; false if no thread could be made.
bool Start(Piece& p) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  (void)pthread_attr_setstacksize(&attr, kPieceStack);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  p.started = pthread_create(&p.thread, &attr, RunPiece, &p) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return p.started;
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
  std::latch all_made(1);
  std::array<Piece, kMaxPieces> piece;
  for (std::size_t i = 0; i < pieces; ++i) {
    piece[i].work = &work;
    piece[i].all_made = &all_made;
    piece[i].begin = i * per + std::min(i, extra);
    piece[i].end = piece[i].begin + per + (i < extra ? 1 : 0);
  }
  // The first piece is the calling thread's; so is one whose thread can't
  // be made (RLIMIT_NPROC, memory).
  for (std::size_t i = 1; i < pieces; ++i) (void)Start(piece[i]);
  all_made.count_down();
  for (std::size_t i = 0; i < pieces; ++i) {
    if (!piece[i].started) work(piece[i].begin, piece[i].end);
  }
  for (std::size_t i = 1; i < pieces; ++i) {
    if (piece[i].started) pthread_join(piece[i].thread, nullptr);
  }
}

}  // namespace pelrin
