// tool_client TOOL ARGS...: runs TOOL (ffmpeg, ffprobe, a test program of the sanitizer tree) with ARGS as
// a run of a server that keeps TOOL loaded (tool_server.c), started here when none is running, and exits
// as the run did. The run has this process's arguments, environment, working directory, umask and
// standard input, output and error; its processor time is the server's. A start of ffmpeg costs about 80
// ms of processor time, most of it the dynamic loader's work on its two hundred shared libraries, and a
// sanitizer's test program 40-60 (the sanitizer's set-up, its globals, the tests' registration); a run
// forked from the server costs a few. A script tool (exiftool: tests/tools/exiftool_server.pm) is served
// by its interpreter once the script has compiled. TOOL runs directly where no server can serve:
// CAM_TOOL_SERVER=off, standard input on a terminal (a run in another process group may not read it), or
// no server answering.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tool_server.h"

extern char** environ;

// The run's process: a signal that would end the tool (an interrupt, a time limit's TERM) goes to it,
// and the client ends as it does.
// A signal that comes before the run's process is known waits for it.
static volatile sig_atomic_t run_pid, pending;

static void pass_on(int sig) {
  if (run_pid > 0)
    kill(run_pid, sig);
  else
    pending = sig;
}

static int by_text(const void* a, const void* b) { return strcmp(*(const char* const*)a, *(const char* const*)b); }

static int connect_to(const char* name) {
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  size_t len = strlen(name);
  if (sock < 0) return -1;
  memcpy(addr.sun_path + 1, name, len);
  if (connect(sock, (struct sockaddr*)&addr, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + len)) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

// The server: the tool itself with this program's library loaded, on its own (a session of its own, no
// file of the caller's open: a test's runner waits for the end of its output, not for the server).
static void start_server(const char* tool, const char* name, const char* library) {
  pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) waitpid(pid, NULL, 0);
    return;
  }
  if (fork() != 0) _exit(0);
  setsid();
  int null = open("/dev/null", O_RDWR);
  for (int i = 0; i < 3; i++) dup2(null, i);
  close_range(3, ~0U, 0);
  setenv(TOOL_SERVER_ENV, name, 1);
  setenv("LD_PRELOAD", library, 1);
  // A script's interpreter serves once the script has loaded what its runs share (tool_server.c).
  char start[2];
  int fd = open(tool, O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && read(fd, start, 2) == 2 && start[0] == '#' && start[1] == '!') setenv(TOOL_SERVER_LATE_ENV, "1", 1);
  if (fd >= 0) close(fd);
  execl(tool, tool, (char*)NULL);
  _exit(127);
}

static int send_request(int sock, int argc, char** argv) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return -1;
  size_t size = strlen(cwd) + 1;
  uint32_t envc = 0;
  for (int i = 0; i < argc; i++) size += strlen(argv[i]) + 1;
  for (char** e = environ; *e; e++, envc++) size += strlen(*e) + 1;
  if (size > TOOL_REQUEST_MAX) return -1;
  char* data = malloc(size);
  if (!data) return -1;
  char* p = data;
  p = stpcpy(p, cwd) + 1;
  for (int i = 0; i < argc; i++) p = stpcpy(p, argv[i]) + 1;
  for (char** e = environ; *e; e++) p = stpcpy(p, *e) + 1;
  mode_t mask = umask(0);
  umask(mask);
  struct tool_request_head head = {TOOL_REQUEST_MAGIC, (uint32_t)size, (uint32_t)argc, envc, (uint32_t)mask, 0, 0};
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, NULL, &blocked);
  for (int sig = 1; sig < 64 && sig < SIGRTMIN; sig++) {
    struct sigaction sa;
    if (sigaction(sig, NULL, &sa) == 0 && sa.sa_handler == SIG_IGN) head.ignored |= 1ull << sig;
    if (sigismember(&blocked, sig) == 1) head.blocked |= 1ull << sig;
  }
  int fds[3] = {0, 1, 2};
  char control[CMSG_SPACE(sizeof fds)];
  struct iovec iov;
  struct msghdr msg;
  tool_request_message(&msg, &iov, &head, control, sizeof control);
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(c), fds, sizeof fds);
  if (sendmsg(sock, &msg, MSG_NOSIGNAL) != (ssize_t)sizeof head) return -1;
  for (size_t done = 0; done < size;) {
    ssize_t k = send(sock, data + done, size - done, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    done += (size_t)k;
  }
  free(data);
  int32_t pid;
  ssize_t k;
  do k = recv(sock, &pid, sizeof pid, MSG_WAITALL);
  while (k < 0 && errno == EINTR);
  if (k != (ssize_t)sizeof pid || pid <= 0) return -1;
  run_pid = pid;
  if (pending) kill(pid, pending);
  // The run has its own references to the standard input and output now: a reader waiting for the end
  // of the output, or a writer for the reader's end, sees the run's end of them as with the tool itself.
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    close(null);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: tool_client TOOL [ARGS...]\n");
    return 2;
  }
  const char* tool = argv[1];
  const char* mode = getenv(TOOL_SERVER_ENV);
  struct stat st;
  char library[4096];
  ssize_t n = readlink("/proc/self/exe", library, sizeof library - 64);
  if ((mode && strcmp(mode, "off") == 0) || isatty(0) || stat(tool, &st) != 0 || n <= 0) {
    execv(tool, argv + 1);
    perror(tool);
    return 127;
  }
  library[n] = 0;
  strcpy(strrchr(library, '/') + 1, "libtool_server.so");
  // One server per user, tool and build of the tool (an upgraded ffmpeg gets a server of its own), and
  // per what the tool takes before its main, which the server did once for all its runs: a sanitizer's
  // options (a test program built with one reads them as it starts), OpenMP's (its runtime, which
  // ffmpeg's vidstab and soxr load, sets its threads up as it is loaded: a run asking for one thread got
  // the server's one a processor, spinning) and the processor priority (a run has its server's).
  char key[16384];
  int at = snprintf(key, sizeof key, "%s %llu %lld.%09ld %s %d", tool, (unsigned long long)st.st_ino,
                    (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec, library, getpriority(PRIO_PROCESS, 0));
  static const char* const before_main[] = {"ASAN_OPTIONS",     "UBSAN_OPTIONS",   "LSAN_OPTIONS",  "OMP_NUM_THREADS",
                                            "OMP_THREAD_LIMIT", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT"};
  for (size_t i = 0; i < sizeof before_main / sizeof before_main[0]; i++) {
    const char* v = getenv(before_main[i]);
    if (at >= 0 && (size_t)at < sizeof key)
      at += snprintf(key + at, sizeof key - (size_t)at, " %s=%s", before_main[i], v ? v : "(unset)");
  }
  // A script's interpreter reads its settings, locale and time zone as it starts (exiftool_server.pm's
  // started_with): a run that differs there gets a server of its own, not every run after a first one
  // that started the server with, say, a time zone of its own made a start of the tool.
  const char* started[256];
  size_t count = 0;
  for (char** e = environ; *e && count < sizeof started / sizeof started[0]; e++)
    if (!strncmp(*e, "PERL", 4) || !strncmp(*e, "LC_", 3) || !strncmp(*e, "LANG", 4) || !strncmp(*e, "TZ=", 3) ||
        !strncmp(*e, "HOME=", 5) || !strncmp(*e, "EXIFTOOL", 8))
      started[count++] = *e;
  qsort(started, count, sizeof started[0], by_text);
  for (size_t i = 0; i < count; i++)
    if (at >= 0 && (size_t)at < sizeof key) at += snprintf(key + at, sizeof key - (size_t)at, " %s", started[i]);
  uint64_t hash = 14695981039346656037ull;   // FNV-1a: an abstract socket's name has at most 107 bytes
  for (const char* p = key; *p; p++) hash = (hash ^ (unsigned char)*p) * 1099511628211ull;
  char name[64];
  snprintf(name, sizeof name, "cam-tool-server/%d/%u/%016llx", TOOL_PROTOCOL, (unsigned)getuid(),
           (unsigned long long)hash);
  int sock = connect_to(name);
  if (sock < 0) {
    start_server(tool, name, library);
    for (int tries = 0; sock < 0 && tries < 300; tries++) {
      struct timespec wait = {0, 10 * 1000 * 1000};
      nanosleep(&wait, NULL);
      sock = connect_to(name);
    }
  }
  struct sigaction sa = {.sa_handler = pass_on, .sa_flags = SA_RESTART};
  sigemptyset(&sa.sa_mask);
  int passed[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};
  struct sigaction was[sizeof passed / sizeof passed[0]];
  for (size_t i = 0; i < sizeof passed / sizeof passed[0]; i++)
    if (sigaction(passed[i], NULL, &was[i]) == 0 && was[i].sa_handler != SIG_IGN) sigaction(passed[i], &sa, NULL);
  // A request that no run took (a server ending as it came) runs the tool here, a signal that came
  // meanwhile taking effect as it would have.
  if (sock < 0 || send_request(sock, argc - 1, argv + 1) != 0) {
    for (size_t i = 0; i < sizeof passed / sizeof passed[0]; i++) sigaction(passed[i], &was[i], NULL);
    if (pending) raise(pending);
    execv(tool, argv + 1);
    perror(tool);
    return 127;
  }
  int32_t status;
  ssize_t k;
  do k = recv(sock, &status, sizeof status, MSG_WAITALL);
  while (k < 0 && errno == EINTR);
  if (k != (ssize_t)sizeof status) {
    fprintf(stderr, "tool_client: %s's server ended before the run did\n", tool);
    return TOOL_RUN_FAILED;
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}
