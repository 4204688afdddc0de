/* The TURN floor: the least a TURN probe over UDP or TCP can do, with the libraries quorvane
 * uses, linked the same way (nettle for MD5 and HMAC-SHA1, zlib for CRC-32, both from their
 * static archives). Allocate, 401 with REALM and NONCE, signed Allocate, success, then the
 * release (Refresh with LIFETIME 0) and its answer. Over TCP the messages follow one another on
 * the stream, each as long as its header says.
 *
 *   floor_turn IPV4 PORT USER PASSWORD [tcp]     exit status 0 when the relay was granted and released */
#include <arpa/inet.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

struct msg {
  uint8_t b[1500];
  size_t n;
};

static void header(struct msg *m, unsigned type) {
  memset(m->b, 0, 20);
  m->b[0] = (uint8_t)(type >> 8);
  m->b[1] = (uint8_t)type;
  m->b[4] = 0x21, m->b[5] = 0x12, m->b[6] = 0xa4, m->b[7] = 0x42;
  getrandom(m->b + 8, 12, 0);
  m->n = 20;
}

static void setLength(struct msg *m, size_t attrs) {
  m->b[2] = (uint8_t)(attrs >> 8);
  m->b[3] = (uint8_t)attrs;
}

static void attr(struct msg *m, unsigned type, const void *v, size_t len) {
  uint8_t *p = m->b + m->n;
  p[0] = (uint8_t)(type >> 8), p[1] = (uint8_t)type, p[2] = (uint8_t)(len >> 8), p[3] = (uint8_t)len;
  memcpy(p + 4, v, len);
  size_t padded = (len + 3) & ~(size_t)3;
  memset(p + 4 + len, 0, padded - len);
  m->n += 4 + padded;
  setLength(m, m->n - 20);
}

static void integrity(struct msg *m, const uint8_t key[16]) {
  setLength(m, m->n - 20 + 24);
  struct hmac_sha1_ctx ctx;
  uint8_t mac[SHA1_DIGEST_SIZE];
  hmac_sha1_set_key(&ctx, 16, key);
  hmac_sha1_update(&ctx, m->n, m->b);
  hmac_sha1_digest(&ctx, sizeof mac, mac);
  attr(m, 0x0008, mac, sizeof mac);
}

static void fingerprint(struct msg *m) {
  setLength(m, m->n - 20 + 8);
  uint32_t crc = (uint32_t)crc32(0, m->b, (uInt)m->n) ^ 0x5354554eu;
  uint8_t v[4] = {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc};
  attr(m, 0x8028, v, 4);
}

static int stream;

/* Reads exactly n bytes of the stream into p, for at most ms each wait. */
static int readFull(int fd, uint8_t *p, size_t n, int ms) {
  while (n > 0) {
    struct pollfd w = {.fd = fd, .events = POLLIN};
    if (poll(&w, 1, ms) != 1) return -1;
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return -1;
    p += got, n -= (size_t)got;
  }
  return 0;
}

/* Reads one message: a datagram, or a header and the length it states from the stream. */
static int receive(int fd, struct msg *res, int ms) {
  if (stream) {
    if (readFull(fd, res->b, 20, ms) < 0) return -1;
    size_t len = (size_t)res->b[2] << 8 | res->b[3];
    if (20 + len > sizeof res->b || readFull(fd, res->b + 20, len, ms) < 0) return -1;
    res->n = 20 + len;
    return 0;
  }
  struct pollfd p = {.fd = fd, .events = POLLIN};
  if (poll(&p, 1, ms) != 1) return -1;
  ssize_t n = recv(fd, res->b, sizeof res->b, 0);
  if (n < 20) return -1;
  res->n = (size_t)n;
  return 0;
}

/* Sends req and reads the answer with its transaction ID, for at most ms. */
static int exchange(int fd, const struct msg *req, struct msg *res, int ms) {
  if (send(fd, req->b, req->n, MSG_NOSIGNAL) != (ssize_t)req->n) return -1;
  for (;;) {
    if (receive(fd, res, ms) < 0) return -1;
    if (memcmp(res->b + 8, req->b + 8, 12) == 0) return 0;
  }
}

static const uint8_t *find(const struct msg *m, unsigned type, size_t *len) {
  for (size_t at = 20; at + 4 <= m->n;) {
    unsigned t = (unsigned)m->b[at] << 8 | m->b[at + 1], l = (unsigned)m->b[at + 2] << 8 | m->b[at + 3];
    if (at + 4 + l > m->n) return NULL;
    if (t == type) {
      *len = l;
      return m->b + at + 4;
    }
    at += 4 + ((l + 3) & ~3u);
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 5 && !(argc == 6 && strcmp(argv[5], "tcp") == 0)) return 2;
  stream = argc == 6;
  struct sockaddr_in server = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
  if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1) return 2;
  const char *user = argv[3], *pass = argv[4];
  int fd = socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&server, sizeof server) < 0) return 1;

  /* The relay is UDP whichever transport reaches the server. */
  static const uint8_t udp[4] = {17, 0, 0, 0};
  struct msg req, res;
  header(&req, 0x0003);
  attr(&req, 0x0019, udp, 4);
  fingerprint(&req);
  if (exchange(fd, &req, &res, 5000) < 0) return 1;

  size_t realmLen, nonceLen;
  const uint8_t *realm = find(&res, 0x0014, &realmLen), *nonce = find(&res, 0x0015, &nonceLen);
  if (!realm || !nonce) return 1;
  char realmText[256], nonceText[256];
  if (realmLen >= sizeof realmText || nonceLen >= sizeof nonceText) return 1;
  memcpy(realmText, realm, realmLen), realmText[realmLen] = 0;
  memcpy(nonceText, nonce, nonceLen), nonceText[nonceLen] = 0;
  uint8_t key[16];
  struct md5_ctx md5;
  md5_init(&md5);
  md5_update(&md5, strlen(user), (const uint8_t *)user);
  md5_update(&md5, 1, (const uint8_t *)":");
  md5_update(&md5, realmLen, (const uint8_t *)realmText);
  md5_update(&md5, 1, (const uint8_t *)":");
  md5_update(&md5, strlen(pass), (const uint8_t *)pass);
  md5_digest(&md5, sizeof key, key);

  header(&req, 0x0003);
  attr(&req, 0x0019, udp, 4);
  attr(&req, 0x0006, user, strlen(user));
  attr(&req, 0x0014, realmText, realmLen);
  attr(&req, 0x0015, nonceText, nonceLen);
  integrity(&req, key);
  fingerprint(&req);
  if (exchange(fd, &req, &res, 5000) < 0 || res.b[0] != 0x01 || res.b[1] != 0x03) return 1;
  size_t relayedLen;
  const uint8_t *relayed = find(&res, 0x0016, &relayedLen);
  if (!relayed || relayedLen != 8) return 1;
  printf("%u.%u.%u.%u:%u\n", relayed[4] ^ 0x21u, relayed[5] ^ 0x12u, relayed[6] ^ 0xa4u, relayed[7] ^ 0x42u,
         (((unsigned)relayed[2] << 8) | relayed[3]) ^ 0x2112u);

  static const uint8_t zero[4] = {0, 0, 0, 0};
  header(&req, 0x0004);
  attr(&req, 0x000d, zero, 4);
  attr(&req, 0x0006, user, strlen(user));
  attr(&req, 0x0014, realmText, realmLen);
  attr(&req, 0x0015, nonceText, nonceLen);
  integrity(&req, key);
  fingerprint(&req);
  return exchange(fd, &req, &res, 200) < 0 ? 1 : 0;
}
