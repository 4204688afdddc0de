/* A server that never answers: listens on 127.0.0.1, UDP and TCP on one port, and notes when
 * each datagram arrives. Prints the port on the first line, then one line per datagram:
 *   offset_ms  source_port  message_type
 * the offset counted from the first datagram of the same source port. TCP connections are
 * accepted and their bytes read and dropped. Runs until killed.
 *
 *   silent [PORT]          PORT 0 or none: the system picks one */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { maxFDs = 64, maxSources = 1024 };

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(argc > 1 ? (uint16_t)atoi(argv[1]) : 0)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  if (udp < 0 || bind(udp, (struct sockaddr *)&addr, sizeof addr) < 0) return 1;
  socklen_t len = sizeof addr;
  getsockname(udp, (struct sockaddr *)&addr, &len);
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (tcp < 0 || bind(tcp, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(tcp, 64) < 0) return 1;
  printf("%u\n", ntohs(addr.sin_port));
  fflush(stdout);

  static uint16_t ports[maxSources];
  static double first[maxSources];
  int sources = 0;
  struct pollfd fds[maxFDs] = {{.fd = udp, .events = POLLIN}, {.fd = tcp, .events = POLLIN}};
  int nfds = 2;
  for (;;) {
    if (poll(fds, (nfds_t)nfds, -1) < 0) continue;
    if (fds[0].revents) {
      uint8_t buf[2048];
      struct sockaddr_in from;
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(udp, buf, sizeof buf, 0, (struct sockaddr *)&from, &fromLen);
      double t = now();
      if (n >= 2) {
        uint16_t port = ntohs(from.sin_port);
        int k = 0;
        while (k < sources && ports[k] != port) k++;
        if (k == sources && sources < maxSources) {
          ports[sources] = port;
          first[sources++] = t;
        }
        if (k < sources) printf("%.3f\t%u\t0x%02x%02x\n", t - first[k], port, buf[0], buf[1]);
        fflush(stdout);
      }
    }
    if (fds[1].revents) {
      int c = accept(tcp, NULL, NULL);
      if (c >= 0 && nfds < maxFDs) fds[nfds++] = (struct pollfd){.fd = c, .events = POLLIN};
      else if (c >= 0) close(c);
    }
    for (int i = 2; i < nfds; i++) {
      if (!fds[i].revents) continue;
      char buf[2048];
      if (read(fds[i].fd, buf, sizeof buf) <= 0) {
        close(fds[i].fd);
        fds[i--] = fds[--nfds];
      }
    }
  }
}
