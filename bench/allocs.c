// Counts the allocations of a process: preloaded (LD_PRELOAD), it forwards malloc, calloc,
// realloc and the aligned forms to the C library's and, at exit, writes to standard error
//   allocs: N calls, M bytes
// for the process it was loaded into (a forked child counts its own from the fork on, and says
// nothing at its _exit). Only for bench/run, on a dynamically linked quorvane.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static unsigned long calls, bytes;

void* malloc(size_t n) {
  ++calls;
  bytes += n;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  ++calls;
  bytes += n * size;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  ++calls;
  bytes += n;
  return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
  ++calls;
  bytes += n;
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** p, size_t align, size_t n) {
  *p = memalign(align, n);
  return *p ? 0 : 12;
}

__attribute__((destructor)) static void report(void) {
  char line[96];
  int len = snprintf(line, sizeof line, "allocs: %lu calls, %lu bytes\n", calls, bytes);
  if (len > 0) (void)!write(2, line, (size_t)len);
}
