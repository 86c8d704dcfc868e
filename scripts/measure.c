/* One measured run for scripts/bench, as /usr/bin/time measures one but
 * finer:
 *
 *   measure LOG PROGRAM [ARG...]
 *
 * runs PROGRAM with standard input from /dev/null and standard output and
 * error to LOG, then prints "WALL CPU PEAK STATUS": seconds from spawn to
 * exit (CLOCK_MONOTONIC), user + system CPU seconds and peak resident KiB
 * from wait4(2), with microsecond resolution, and the exit status.
 *
 * A program of its own, small, because Linux counts in a child's peak the
 * memory of the process it was spawned from: spawned from the Python
 * driver, every child would show the driver's size. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 3) {
    fputs("usage: measure LOG PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  const int err = posix_spawn(&pid, argv[2], &actions, NULL, argv + 2, environ);
  if (err != 0) {
    fprintf(stderr, "measure: %s: cannot run it (error %d)\n", argv[2], err);
    return 1;
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("measure: wait4");
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double wall = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  const double cpu = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  printf("%.6f %.6f %ld %d\n", wall, cpu, usage.ru_maxrss,
         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
