#include "os/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "os/unique_fd.hpp"
#include "text/duration.hpp"
#include "text/terminal.hpp"
#include "text/wipe.hpp"

extern char** environ;

namespace pelrin {
namespace {

using Clock = std::chrono::steady_clock;

// The spawn's file actions and attributes, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Passes the command's standard error on a line at a time; a line longer
// than the buffer goes in pieces, and a last line without its line feed gets
// one, so the next log line starts a line of its own.
class LineSplitter {
 public:
  explicit LineSplitter(const ErrorSink& sink) : sink_(sink) {}

  void Add(std::string_view bytes) {
    pending_ += bytes;
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1) {
      sink_(std::string_view(pending_).substr(start, lf + 1 - start));
    }
    pending_.erase(0, start);
    if (pending_.size() >= kLongLine) {
      sink_(pending_);
      pending_.clear();
    }
  }

  void Finish() {
    if (pending_.empty()) return;
    pending_ += '\n';
    sink_(pending_);
    pending_.clear();
  }

 private:
  static constexpr std::size_t kLongLine = 4096;
  const ErrorSink& sink_;
  std::string pending_;
};

// The signals that end pelrin while the command runs (SIGINT, SIGTERM and
// SIGHUP, each unless pelrin ignores or blocks it: "nohup pelrin" must not
// end on a hang-up), blocked and read from a signalfd for as long as the
// command runs; SIGTTOU is blocked too, so that pelrin may write to the
// terminal and take it back while the command holds it. SIGCHLD is at its
// default meanwhile: ignored, the kernel would reap the command and its
// status would be lost. The old mask and SIGCHLD's old action come back on
// every way out.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&watched_);
    (void)::sigprocmask(SIG_SETMASK, nullptr, &old_mask_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction now{};
      if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
      if (sigismember(&old_mask_, sig) == 1) continue;
      sigaddset(&watched_, sig);
      sigaddset(&block, sig);
    }
    (void)::sigprocmask(SIG_BLOCK, &block, nullptr);
    fd_.Reset(::signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK));
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)::sigaction(SIGCHLD, &dfl, &old_child_);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() {
    (void)::sigaction(SIGCHLD, &old_child_, nullptr);
    (void)::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  const UniqueFd& fd() const { return fd_; }
  bool Watches(int sig) const { return sigismember(&watched_, sig) == 1; }

  // A watched signal that has come, or 0.
  int Take() {
    signalfd_siginfo info{};
    ssize_t n;
    do {
      n = ::read(fd_.Get(), &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
  }

  // Ends pelrin by sig, as its default action does.
  [[noreturn]] static void EndBy(int sig) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    (void)::raise(sig);
    (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + sig);  // not reached: the signal ends the process
  }

 private:
  sigset_t watched_;
  sigset_t old_mask_;
  struct sigaction old_child_{};
  UniqueFd fd_;
};

// pelrin's controlling terminal, when pelrin runs in its foreground: the
// command's group may be given the foreground, and it is taken back after.
class Terminal {
 public:
  Terminal() {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;  // no controlling terminal (cron, a daemon, setsid)
    fd_.Reset(fd);
    if (::tcgetpgrp(fd) != ::getpgrp()) fd_.Reset();  // in the background
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() { TakeBack(); }

  // Gives the foreground to group; true when it holds it now.
  bool Give(pid_t group) {
    if (!fd_.Valid() || ::tcsetpgrp(fd_.Get(), group) != 0) return false;
    given_ = true;
    return true;
  }
  // Takes the foreground back (SIGTTOU is blocked, so a background pelrin
  // may).
  void TakeBack() {
    if (!given_) return;
    given_ = false;
    (void)::tcsetpgrp(fd_.Get(), ::getpgrp());
  }
  bool given() const { return given_; }

 private:
  UniqueFd fd_;
  bool given_ = false;
};

// The running command: its pid (the leader of its own process group), the
// read ends of its output pipes, and a pidfd that says when it has ended.
class Child {
 public:
  Child(pid_t pid, UniqueFd out, UniqueFd err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {
    pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that is still there when the run gives up on it is killed with
  // its group and reaped.
  ~Child() {
    if (!status_) Kill();
  }

  void Kill() {
    (void)::kill(-pid_, SIGKILL);
    Reap(true);
  }

  // Ends the group as sig asks: the signal first, so that a helper holding
  // the terminal (pinentry) can put it back as it was, then, once the
  // leader has gone or a second has passed, SIGKILL for whatever is left.
  void End(int sig) {
    if (status_) return;
    (void)::kill(-pid_, sig);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    while (!Reap(false, false) && Clock::now() < until) {
      pollfd fd{pidfd_.Get(), POLLIN, 0};
      (void)::poll(&fd, pidfd_.Valid() ? 1 : 0, 10);
    }
    (void)::kill(-pid_, SIGKILL);
    Reap(true);
  }

  // Reaps the child if it has ended (or, when wait, once it has). With
  // take false the zombie stays, so that its group can still be killed.
  bool Reap(bool wait, bool take = true) {
    if (status_) return true;
    int status = 0;
    siginfo_t info{};
    int options = WEXITED | (wait ? 0 : WNOHANG) | (take ? 0 : WNOWAIT);
    int got;
    do {
      got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, options);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // ECHILD: someone else reaped it; how it ended is lost.
      status_ = 0;
      unknown_ = true;
      return true;
    }
    if (info.si_pid != pid_) return false;  // still running
    if (!take) return true;
    if (info.si_code == CLD_EXITED) {
      status = W_EXITCODE(info.si_status, 0);
    } else {
      status = info.si_status & 0x7f;  // killed or dumped: the signal
    }
    status_ = status;
    return true;
  }

  // Once Reap said true: the wait status; unknown() when it was lost.
  int status() const { return status_.value_or(0); }
  bool unknown() const { return unknown_; }
  UniqueFd& out() { return out_; }
  UniqueFd& err() { return err_; }
  const UniqueFd& pidfd() const { return pidfd_; }

 private:
  pid_t pid_;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd pidfd_;
  std::optional<int> status_;
  bool unknown_ = false;
};

// Reads what is there now from fd (made non-blocking), until take says it
// wants no more. false at the end of the pipe or on an error, when fd is
// closed.
template <class Take>
bool ReadAvailable(UniqueFd& fd, std::string& buf, Take take) {
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n > 0) {
      if (!take(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    fd.Reset();
    return false;
  }
}

// Runs path with argv (argv[0] first), standard input from /dev/null, and
// returns what it printed; errors as RunSecretCommand's, "cannot run PATH".
Result<Secret> RunSpawned(std::string_view name, const std::string& path,
                          std::vector<std::string> argv_text, const ErrorSink& errors,
                          const CommandLimits& limits) {
  const std::string prefix = std::string(name) + ": ";
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(prefix + "pipe: " + ErrnoText(errno));
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(prefix + "pipe: " + ErrnoText(errno));
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.Get(), STDERR_FILENO);
  // A group of its own, so a limit kills whatever it started too; no signal
  // blocked or ignored that pelrin blocks or ignores.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Destroyed in the reverse order: the command is killed and reaped first,
  // then the terminal taken back, then the signals restored.
  SignalWatch signals;
  Terminal terminal;
  pid_t pid = 0;
  if (const int err =
          ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
      err != 0) {
    return Fail(prefix + "cannot run " + TerminalSafeLine(path) + ": " + ErrnoText(err));
  }
  out_write.Reset();
  err_write.Reset();
  (void)::fcntl(out_read.Get(), F_SETFL, O_NONBLOCK);
  (void)::fcntl(err_read.Get(), F_SETFL, O_NONBLOCK);
  Child child(pid, std::move(out_read), std::move(err_read));
  // posix_spawn returns once the command runs, in its own group by then.
  const bool holds_terminal = terminal.Give(pid);
  const std::chrono::milliseconds limit = holds_terminal ? limits.terminal_time : limits.time;

  const Clock::time_point deadline = Clock::now() + limit;
  Secret output;
  bool too_much = false;
  LineSplitter error_lines(errors);
  std::string buf(4096, '\0');
  // Room for the line end that is taken off, which the limit doesn't count.
  const std::size_t most = limits.output + 2;
  const auto take_output = [&](std::string_view bytes) {
    if (output.size() + bytes.size() > most) {
      too_much = true;
      return false;
    }
    output.Append(bytes);
    return true;
  };
  const auto take_errors = [&](std::string_view bytes) {
    error_lines.Add(bytes);
    return true;
  };

  bool ended = false;
  bool timed_out = false;
  int signalled = 0;
  while (!ended && !too_much && signalled == 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[4] = {{child.out().Get(), POLLIN, 0},
                     {child.err().Get(), POLLIN, 0},
                     {child.pidfd().Get(), POLLIN, 0},
                     {signals.fd().Get(), POLLIN, 0}};
    // Without a pidfd (a kernel before 5.3) the end is looked for every
    // 10 ms.
    const int wait_ms = child.pidfd().Valid() ? static_cast<int>(std::min<long long>(left, INT_MAX))
                                              : static_cast<int>(std::min<long long>(left, 10));
    const int ready = ::poll(fds, 4, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if ((fds[3].revents & POLLIN) != 0) signalled = signals.Take();
    if (signalled != 0) break;
    if (child.out().Valid()) (void)ReadAvailable(child.out(), buf, take_output);
    if (child.err().Valid()) (void)ReadAvailable(child.err(), buf, take_errors);
    if (!child.pidfd().Valid() || (fds[2].revents & POLLIN) != 0) ended = child.Reap(false);
  }
  if (ended && !too_much) {
    // What it wrote before it ended is in the pipes: take it. A process it
    // left behind that still holds a pipe is not waited for.
    if (child.out().Valid()) (void)ReadAvailable(child.out(), buf, take_output);
    if (child.err().Valid()) (void)ReadAvailable(child.err(), buf, take_errors);
  }
  Wipe(buf);
  error_lines.Finish();
  if (signalled != 0) {
    output.Clear();
    child.End(signalled);
    terminal.TakeBack();
    SignalWatch::EndBy(signalled);
  }
  if (!ended) child.Kill();
  terminal.TakeBack();

  if (too_much) {
    return Fail(prefix + "printed more than " + std::to_string(limits.output) + " bytes");
  }
  if (timed_out || !ended) return Fail(prefix + "killed after " + DurationText(limit));
  if (child.unknown()) return Fail(prefix + "cannot learn how it ended");
  const int status = child.status();
  if (WIFSIGNALED(status)) {
    // Ctrl-C on the terminal the command held reached its group only:
    // pelrin ends as if it had reached pelrin too.
    if (holds_terminal && WTERMSIG(status) == SIGINT && signals.Watches(SIGINT)) {
      output.Clear();
      SignalWatch::EndBy(SIGINT);
    }
    return Fail(prefix + "killed by signal " + std::to_string(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    Error e{prefix + "exited with status " + std::to_string(WEXITSTATUS(status)),
            WEXITSTATUS(status), ErrorKind::kExited};
    return std::unexpected(std::move(e));
  }
  std::string_view printed = output.Reveal();
  // "secret\n" from a shell, "secret\r\n" from a Windows-written script.
  if (printed.ends_with('\n')) {
    printed.remove_suffix(1);
    if (printed.ends_with('\r')) printed.remove_suffix(1);
  }
  if (printed.size() > limits.output) {
    return Fail(prefix + "printed more than " + std::to_string(limits.output) + " bytes");
  }
  if (printed.empty()) return Fail(prefix + "printed nothing");
  if (printed.size() == output.size()) return output;
  return Secret::CopyOf(printed);  // output wipes the copy with the line end
}

}  // namespace

Result<Secret> RunSecretCommand(std::string_view name, const std::string& command,
                                const ErrorSink& errors, const CommandLimits& limits) {
  return RunSpawned(name, "/bin/sh", {"/bin/sh", "-c", command}, errors, limits);
}

Result<Secret> RunSecretProgram(std::string_view name, const std::string& path,
                                std::vector<std::string> argv, const ErrorSink& errors,
                                const CommandLimits& limits) {
  return RunSpawned(name, path, std::move(argv), errors, limits);
}

}  // namespace pelrin
