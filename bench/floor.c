/* The floor: the least a STUN probe can do. Sends one Binding request over UDP to IPV4 PORT,
 * reads one answer, checks its transaction ID and prints the XOR-MAPPED-ADDRESS.
 *
 *   floor IPV4 PORT        exit status 0 when an answer with a mapped address came back */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  struct sockaddr_in server = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
  if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1) return 2;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&server, sizeof server) < 0) return 1;

  uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  if (getrandom(req + 8, 12, 0) != 12) return 1;
  if (send(fd, req, sizeof req, 0) != sizeof req) return 1;

  struct pollfd p = {.fd = fd, .events = POLLIN};
  if (poll(&p, 1, 5000) != 1) return 1;
  uint8_t buf[1500];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 20 || buf[0] != 0x01 || buf[1] != 0x01 || memcmp(buf + 4, req + 4, 16) != 0) return 1;

  for (ssize_t at = 20; at + 4 <= n;) {
    unsigned type = (unsigned)buf[at] << 8 | buf[at + 1], len = (unsigned)buf[at + 2] << 8 | buf[at + 3];
    if (type == 0x0020 && len == 8 && at + 12 <= n && buf[at + 5] == 0x01) {
      unsigned port = ((unsigned)buf[at + 6] << 8 | buf[at + 7]) ^ 0x2112;
      printf("%u.%u.%u.%u:%u\n", buf[at + 8] ^ 0x21u, buf[at + 9] ^ 0x12u, buf[at + 10] ^ 0xa4u, buf[at + 11] ^ 0x42u,
             port);
      return 0;
    }
    at += 4 + ((len + 3) & ~3u);
  }
  return 1;
}
