/* The floors of scripts/bench: the least any client must do to hand one
 * message to an SMTP server on 127.0.0.1.
 *
 *   floor PORT FROM TO FILE
 *   floor --encode PORT FROM TO HEAD DATA TAIL
 *
 * It speaks HELO, MAIL, RCPT, DATA and QUIT in lock step. The raw floor
 * sends FILE, which must already be dot-stuffed and end in CRLF "." CRLF,
 * with sendfile(2): the kernel copies it from the page cache to the socket,
 * so the bytes never pass through this process. The encoding floor sends
 * HEAD (dot-stuffed, up to the attachment's first base64 line) the same way,
 * then reads DATA and encodes it as it goes, with OpenSSL's EVP_EncodeBlock
 * in lines of 57 bytes (76 characters and CRLF), written in blocks of 256
 * KiB, then TAIL (the rest, through the final "." CRLF). Nothing is
 * composed or checked beyond the reply codes. Exit status 0 when the server
 * took the message. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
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

/* The whole of the file at path, with sendfile(2). */
static int send_file(const char *path) {
  const int file = open(path, O_RDONLY);
  struct stat st;
  if (file < 0 || fstat(file, &st) != 0) {
    perror(path);
    return -1;
  }
  off_t off = 0;
  while (off < st.st_size) {
    if (sendfile(sock, file, &off, (size_t)(st.st_size - off)) <= 0) {
      perror("sendfile");
      return -1;
    }
  }
  close(file);
  return 0;
}

/* The file at path in base64 lines, a block of 256 KiB of lines at a time. */
enum { kLines = 256 * 1024 / 78 };
static unsigned char in[57 * kLines];
static unsigned char out[78 * kLines + 1]; /* EVP_EncodeBlock ends with a NUL */

static int send_encoded(const char *path) {
  const int file = open(path, O_RDONLY);
  if (file < 0) {
    perror(path);
    return -1;
  }
  for (;;) {
    size_t have = 0;
    while (have < sizeof in) {
      const ssize_t n = read(file, in + have, sizeof in - have);
      if (n < 0) {
        perror(path);
        return -1;
      }
      if (n == 0) break;
      have += (size_t)n;
    }
    size_t made = 0;
    for (size_t i = 0; i < have; i += 57) {
      const size_t n = have - i < 57 ? have - i : 57;
      made += (size_t)EVP_EncodeBlock(out + made, in + i, (int)n);
      out[made++] = '\r';
      out[made++] = '\n';
    }
    if (made > 0 && send_all((const char *)out, made) != 0) return -1;
    if (have < sizeof in) break;
  }
  close(file);
  return 0;
}

int main(int argc, char **argv) {
  const int encode = argc > 1 && strcmp(argv[1], "--encode") == 0;
  if (encode ? argc != 8 : argc != 5) {
    fputs("usage: floor PORT FROM TO FILE\n"
          "       floor --encode PORT FROM TO HEAD DATA TAIL\n",
          stderr);
    return 2;
  }
  char **arg = argv + 1 + encode;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(arg[0]))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0 || connect(sock, (struct sockaddr *)&addr, sizeof addr) != 0) {
    perror("connect");
    return 1;
  }
  char mail[600], rcpt[600];
  snprintf(mail, sizeof mail, "MAIL FROM:<%s>\r\n", arg[1]);
  snprintf(rcpt, sizeof rcpt, "RCPT TO:<%s>\r\n", arg[2]);
  if (reply() != 220 || command("HELO localhost\r\n", 250) || command(mail, 250) ||
      command(rcpt, 250) || command("DATA\r\n", 354)) {
    fputs("floor: the server refused the envelope\n", stderr);
    return 1;
  }
  if (encode ? send_file(arg[3]) || send_encoded(arg[4]) || send_file(arg[5])
             : send_file(arg[3]))
    return 1;
  if (reply() != 250 || command("QUIT\r\n", 221)) {
    fputs("floor: the server refused the message\n", stderr);
    return 1;
  }
  return 0;
}
