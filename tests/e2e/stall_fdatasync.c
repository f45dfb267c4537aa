/* A test shim loaded with LD_PRELOAD into the receiver: every fdatasync of a file under
 * $OSTREVO_STALL_DIR first writes one line to $OSTREVO_STALL_LOG and then waits until the file
 * $OSTREVO_STALL_RELEASE exists (at most 60 s), as on a disk that has stopped answering. Every
 * other call goes straight to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int (*real_fdatasync)(int);
static pthread_once_t resolved = PTHREAD_ONCE_INIT;

static void resolve(void) {
  real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  if (real_fdatasync == NULL) {
    fprintf(stderr, "stall_fdatasync: no fdatasync behind this library\n");
    abort();
  }
}

/* The path the descriptor names, when it lies under $OSTREVO_STALL_DIR. */
static int held_path(int fd, char* path, size_t size) {
  const char* dir = getenv("OSTREVO_STALL_DIR");
  if (dir == NULL || dir[0] == '\0') return 0;
  char link[64];
  if (snprintf(link, sizeof link, "/proc/self/fd/%d", fd) >= (int)sizeof link) return 0;
  const ssize_t n = readlink(link, path, size - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  const size_t length = strlen(dir);
  return strncmp(path, dir, length) == 0 && path[length] == '/';
}

static void note(const char* path) {
  const char* log = getenv("OSTREVO_STALL_LOG");
  if (log == NULL) return;
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[PATH_MAX + 16];
  const int length = snprintf(line, sizeof line, "held %s\n", path);
  /* One append of a short line: the test reads whole lines or nothing of a line. */
  if (length > 0 && write(fd, line, (size_t)length) < 0) perror("stall_fdatasync: log");
  /* Nothing was buffered: a failed close loses no line the test could wait for. */
  close(fd);
}

static void hold(void) {
  const char* release = getenv("OSTREVO_STALL_RELEASE");
  const struct timespec step = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 6000 && release != NULL && access(release, F_OK) != 0; ++i)
    nanosleep(&step, NULL);
}

int fdatasync(int fd) {
  pthread_once(&resolved, resolve);
  char path[PATH_MAX];
  if (held_path(fd, path, sizeof path)) {
    note(path);
    hold();
  }
  return real_fdatasync(fd);
}
