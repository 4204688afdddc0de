/* Runs a list of commands many times and prints, for each, the median wall time, CPU time
 * (user + system) and peak resident set size of the whole process.
 *
 *   runner ROUNDS WARMUP LISTFILE
 *
 * LISTFILE holds one command a line: a label, the exit status the command must end with, and
 * the argument vector, all separated by tabs; leading NAME=VALUE words of the vector are set
 * in the child's environment, as env(1) does, without another exec. Rounds are interleaved (every command once per
 * round) so that a change in the machine's load touches every command alike. Each child gets
 * /dev/null as standard input, output and error. Output, one line per command, tab-separated:
 *   label  wall_ms  cpu_ms  rss_kib  wall_min_ms  wall_max_ms  failures
 * where failures counts runs that ended with another status than the expected one. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { maxCommands = 64, maxArgs = 64 };

struct command {
  char *label;
  int expected;
  char *argv[maxArgs + 1];
  double *wall, *cpu, *rss;
  int failures;
};

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int compare(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *v, int n) {
  qsort(v, (size_t)n, sizeof *v, compare);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* One run of c; records it in slot i unless i < 0 (warm-up). */
static void runOnce(struct command *c, int i) {
  double start = now();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(2);
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    char **argv = c->argv;
    for (; *argv && strchr(*argv, '=') && **argv != '/'; argv++) putenv(*argv);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) {
    perror("wait4");
    exit(2);
  }
  double wall = now() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != c->expected) {
    c->failures++;
    if (getenv("RUNNER_VERBOSE")) fprintf(stderr, "%s: exit status %d, want %d\n", c->label, code, c->expected);
  }
  if (i < 0) return;
  c->wall[i] = wall;
  c->cpu[i] = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  c->rss[i] = (double)ru.ru_maxrss;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: runner ROUNDS WARMUP LISTFILE\n");
    return 2;
  }
  int rounds = atoi(argv[1]), warmup = atoi(argv[2]);
  if (rounds < 1 || warmup < 0) return 2;
  FILE *f = fopen(argv[3], "r");
  if (!f) {
    perror(argv[3]);
    return 2;
  }
  static struct command cmds[maxCommands];
  int n = 0;
  char *line = NULL;
  size_t cap = 0;
  while (getline(&line, &cap, f) > 0 && n < maxCommands) {
    line[strcspn(line, "\n")] = 0;
    if (!*line) continue;
    struct command *c = &cmds[n];
    c->label = strdup(strtok(line, "\t"));
    c->expected = atoi(strtok(NULL, "\t"));
    int a = 0;
    for (char *t; a < maxArgs && (t = strtok(NULL, "\t"));) c->argv[a++] = strdup(t);
    if (a == 0) continue;
    c->wall = calloc((size_t)rounds, sizeof(double));
    c->cpu = calloc((size_t)rounds, sizeof(double));
    c->rss = calloc((size_t)rounds, sizeof(double));
    n++;
  }
  fclose(f);
  for (int r = 0; r < warmup; r++)
    for (int k = 0; k < n; k++) runOnce(&cmds[k], -1);
  for (int k = 0; k < n; k++) cmds[k].failures = 0;
  for (int r = 0; r < rounds; r++)
    for (int k = 0; k < n; k++) runOnce(&cmds[k], r);
  for (int k = 0; k < n; k++) {
    struct command *c = &cmds[k];
    double w = median(c->wall, rounds);
    double lo = c->wall[0], hi = c->wall[rounds - 1];
    printf("%s\t%.3f\t%.3f\t%.0f\t%.3f\t%.3f\t%d\n", c->label, w, median(c->cpu, rounds), median(c->rss, rounds), lo,
           hi, c->failures);
  }
  return 0;
}
