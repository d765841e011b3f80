/* A library preloaded into a program under test (LD_PRELOAD) that notes, in
 * the order they happen, the calls that make data durable and the data the
 * program sends on its sockets, one line each, to the file named by
 * KV_SYNC_TRACE:
 *
 *   fsync PATH           fsync() or fdatasync() of PATH returned 0
 *   rename FROM TO       rename(), renameat() or renameat2() returned 0
 *   send TEXT            about to send TEXT (its first line, at most 100
 *                        bytes) on a socket: send, sendmsg, write, writev
 *
 * A sync is noted once it is done and a send before it starts, so "fsync"
 * before "send" in the file means the data was on disk before the bytes
 * left. Each line goes out in one write(2) to a file opened with O_APPEND,
 * so the lines of several threads never mix. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static int trace_fd = -1;
static pthread_once_t trace_once = PTHREAD_ONCE_INIT;

static void open_trace(void) {
  const char* path = getenv("KV_SYNC_TRACE");
  if (path != NULL && *path != '\0')
    trace_fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

/* The raw system call, so that the note itself is never noted. */
static void note(const char* text, size_t len) {
  pthread_once(&trace_once, open_trace);
  if (trace_fd >= 0) (void)syscall(SYS_write, trace_fd, text, len);
}

static void note_path_of(const char* kind, int fd) {
  char link[64], path[4096], line[4200];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) n = 0;
  path[n] = '\0';
  int len = snprintf(line, sizeof line, "%s %s\n", kind, path);
  if (len > 0) note(line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
}

static void note_rename(const char* from, const char* to) {
  char line[8300];
  int len = snprintf(line, sizeof line, "rename %s %s\n", from, to);
  if (len > 0) note(line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
}

static int is_socket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

static void note_send(int fd, const void* data, size_t size) {
  if (!is_socket(fd)) return;
  char line[128] = "send ";
  size_t len = 5;
  const char* p = (const char*)data;
  for (size_t i = 0; i < size && len < 105; ++i) {
    if (p[i] == '\r' || p[i] == '\n') break;
    line[len++] = (p[i] >= 0x20 && p[i] < 0x7f) ? p[i] : '?';
  }
  line[len++] = '\n';
  note(line, len);
}

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

int fsync(int fd) {
  int (*real)(int) = (int (*)(int))next("fsync");
  int rc = real(fd);
  if (rc == 0) note_path_of("fsync", fd);
  return rc;
}

int fdatasync(int fd) {
  int (*real)(int) = (int (*)(int))next("fdatasync");
  int rc = real(fd);
  if (rc == 0) note_path_of("fsync", fd);
  return rc;
}

int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))next("rename");
  int rc = real(from, to);
  if (rc == 0) note_rename(from, to);
  return rc;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  int (*real)(int, const char*, int, const char*) = (int (*)(int, const char*, int, const char*))next("renameat");
  int rc = real(fromDir, from, toDir, to);
  if (rc == 0) note_rename(from, to);
  return rc;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  int (*real)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))next("renameat2");
  int rc = real(fromDir, from, toDir, to, flags);
  if (rc == 0) note_rename(from, to);
  return rc;
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
  ssize_t (*real)(int, const void*, size_t, int) = (ssize_t(*)(int, const void*, size_t, int))next("send");
  note_send(fd, data, size);
  return real(fd, data, size, flags);
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  ssize_t (*real)(int, const struct msghdr*, int) = (ssize_t(*)(int, const struct msghdr*, int))next("sendmsg");
  if (msg != NULL && msg->msg_iovlen > 0) note_send(fd, msg->msg_iov[0].iov_base, msg->msg_iov[0].iov_len);
  return real(fd, msg, flags);
}

ssize_t write(int fd, const void* data, size_t size) {
  ssize_t (*real)(int, const void*, size_t) = (ssize_t(*)(int, const void*, size_t))next("write");
  note_send(fd, data, size);
  return real(fd, data, size);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  ssize_t (*real)(int, const struct iovec*, int) = (ssize_t(*)(int, const struct iovec*, int))next("writev");
  if (iov != NULL && count > 0) note_send(fd, iov[0].iov_base, iov[0].iov_len);
  return real(fd, iov, count);
}
