/* The floor of scripts/bench: the least any client must do to hand one
 * message to an SMTP server on 127.0.0.1.
 *
 *   floor PORT FROM TO FILE
 *
 * It speaks HELO, MAIL, RCPT, DATA and QUIT in lock step and sends FILE,
 * which must already be dot-stuffed and end in CRLF "." CRLF, with
 * sendfile(2): the kernel copies it from the page cache to the socket, so
 * the bytes never pass through this process. Nothing is composed, encoded
 * or checked beyond the reply codes. Exit status 0 when the server took the
 * message. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static int sock;
static char buf[8192];
static size_t have;

/* The code of the next reply (the line whose fourth byte is not '-'). */
static int reply(void) {
  for (;;) {
    char *eol;
    while ((eol = memchr(buf, '\n', have)) != NULL) {
      const size_t len = (size_t)(eol - buf) + 1;
      const int last = len >= 5 && buf[3] != '-';
      const int code = atoi(buf);
      memmove(buf, buf + len, have - len);
      have -= len;
      if (last) return code;
    }
    if (have == sizeof buf) return -1;
    const ssize_t n = read(sock, buf + have, sizeof buf - have);
    if (n <= 0) return -1;
    have += (size_t)n;
  }
}

static int send_all(const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(sock, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int command(const char *line, int want) {
  if (send_all(line, strlen(line)) != 0) return -1;
  return reply() == want ? 0 : -1;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fputs("usage: floor PORT FROM TO FILE\n", stderr);
    return 2;
  }
  const int file = open(argv[4], O_RDONLY);
  struct stat st;
  if (file < 0 || fstat(file, &st) != 0) {
    perror(argv[4]);
    return 1;
  }
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0 || connect(sock, (struct sockaddr *)&addr, sizeof addr) != 0) {
    perror("connect");
    return 1;
  }
  char mail[600], rcpt[600];
  snprintf(mail, sizeof mail, "MAIL FROM:<%s>\r\n", argv[2]);
  snprintf(rcpt, sizeof rcpt, "RCPT TO:<%s>\r\n", argv[3]);
  if (reply() != 220 || command("HELO localhost\r\n", 250) || command(mail, 250) ||
      command(rcpt, 250) || command("DATA\r\n", 354)) {
    fputs("floor: the server refused the envelope\n", stderr);
    return 1;
  }
  off_t off = 0;
  while (off < st.st_size) {
    if (sendfile(sock, file, &off, (size_t)(st.st_size - off)) <= 0) {
      perror("sendfile");
      return 1;
    }
  }
  if (reply() != 250 || command("QUIT\r\n", 221)) {
    fputs("floor: the server refused the message\n", stderr);
    return 1;
  }
  return 0;
}
