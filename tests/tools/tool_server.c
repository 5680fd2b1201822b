// A test tool (ffmpeg, ffprobe) kept loaded: loaded into the tool with LD_PRELOAD by tool_client.c, it
// takes the tool's start from the C library and, once the tool's shared libraries are loaded, relocated
// and initialised (about 80 ms of processor time for ffmpeg's two hundred libraries, most of a short
// run's), serves runs: each connection's run is a fork of this process that calls the tool's own main
// with the client's arguments, environment, working directory, umask and standard files, and its wait
// status goes back to the client. The tool's code is the same; only its start is shared.
//
// The server listens on the abstract socket named by CAM_TOOL_SERVER, answers only its own user, kills
// a run whose client went away (a test stopped at its time limit), and ends after a while without runs.
//
// A script's start is mostly its interpreter's loading and compiling of the script and its modules,
// which happens after the interpreter's main has begun: a script tool (the client sets
// CAM_TOOL_SERVER_LATE) serves from syscall(TOOL_SERVE_CALL, ...), called by the script once it has
// loaded what its runs share. In each run that call returns the run's arguments and environment for
// the script to take (its directory, umask, standard files and signals are set as for any run).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stddef.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_server.h"

extern char** environ;

typedef int (*main_fn)(int, char**, char**);
static main_fn tool_main;

enum { MAX_RUNS = 256 };

struct run {
  pid_t pid;
  int conn;
};

static int read_all(int fd, void* buf, size_t n) {
  char* p = buf;
  while (n) {
    ssize_t k = read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

// In the forked run: the request, then the tool's main as if it had been started so.
static void run_request(int conn) {
  struct tool_request_head head;
  int fds[3] = {-1, -1, -1};
  char control[CMSG_SPACE(sizeof fds)];
  struct iovec iov;
  struct msghdr msg;
  tool_request_message(&msg, &iov, &head, control, sizeof control);
  ssize_t k;
  do k = recvmsg(conn, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
  while (k < 0 && errno == EINTR);
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (k != (ssize_t)sizeof head || head.magic != TOOL_REQUEST_MAGIC || !c || c->cmsg_type != SCM_RIGHTS ||
      c->cmsg_len != CMSG_LEN(sizeof fds) || head.size > TOOL_REQUEST_MAX || head.argc < 1)
    _exit(TOOL_RUN_FAILED);
  memcpy(fds, CMSG_DATA(c), sizeof fds);
  char* data = malloc(head.size + 1);
  if (!data || read_all(conn, data, head.size) != 0) _exit(TOOL_RUN_FAILED);
  data[head.size] = 0;
  // The payload: the working directory, then argc arguments, then envc variables, each ending in a 0.
  char** argv = calloc(head.argc + 1, sizeof *argv);
  char** envp = calloc(head.envc + 1, sizeof *envp);
  if (!argv || !envp) _exit(TOOL_RUN_FAILED);
  char* p = data;
  char* end = data + head.size;
  const char* cwd = p;
  p += strlen(p) + 1;
  for (uint32_t i = 0; i < head.argc; i++) {
    if (p >= end) _exit(TOOL_RUN_FAILED);
    argv[i] = p;
    p += strlen(p) + 1;
  }
  for (uint32_t i = 0; i < head.envc; i++) {
    if (p >= end) _exit(TOOL_RUN_FAILED);
    envp[i] = p;
    p += strlen(p) + 1;
  }
  if (chdir(cwd) != 0) _exit(TOOL_RUN_FAILED);
  int32_t self = getpid();
  if (send(conn, &self, sizeof self, MSG_NOSIGNAL) != (ssize_t)sizeof self) _exit(TOOL_RUN_FAILED);
  for (int i = 0; i < 3; i++)
    if (dup2(fds[i], i) < 0) _exit(TOOL_RUN_FAILED);
  close_range(3, ~0U, 0);
  umask((mode_t)head.umask);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig = 1; sig < 64 && sig < SIGRTMIN; sig++) {
    if (head.ignored >> sig & 1) signal(sig, SIG_IGN);
    if (head.blocked >> sig & 1) sigaddset(&blocked, sig);
  }
  sigprocmask(SIG_SETMASK, &blocked, NULL);
  environ = envp;
  exit(tool_main((int)head.argc, argv, envp));
}

// What every run of the tool would do first, done once before the first fork where the tool says what that
// is (a test program registering its value-parameterised tests); ffmpeg and ffprobe define no such hook.
static void prepare(void) {
  void (*hook)(void) = (void (*)(void))dlsym(RTLD_DEFAULT, TOOL_SERVER_PREPARE);
  if (hook) hook();
}

static int serve(const char* name, int idle_ms) {
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  size_t len = strlen(name);
  if (sock < 0 || len + 1 > sizeof addr.sun_path) return 1;
  memcpy(addr.sun_path + 1, name, len);   // abstract: no file to leave behind
  if (bind(sock, (struct sockaddr*)&addr, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + len)) != 0)
    return 0;   // another server has the name
  if (listen(sock, 64) != 0) return 1;
  prepare();
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, NULL);
  int sfd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);
  if (sfd < 0) return 1;
  static struct run runs[MAX_RUNS];
  int nruns = 0;
  for (;;) {
    struct pollfd pfd[MAX_RUNS + 2];
    pfd[0] = (struct pollfd){.fd = sock, .events = nruns < MAX_RUNS ? POLLIN : 0};
    pfd[1] = (struct pollfd){.fd = sfd, .events = POLLIN};
    for (int i = 0; i < nruns; i++) pfd[2 + i] = (struct pollfd){.fd = runs[i].conn, .events = POLLRDHUP};
    int n = poll(pfd, (nfds_t)(2 + nruns), nruns ? -1 : idle_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    // Idle: a client whose connection is still waiting is refused and runs the tool itself.
    if (n == 0) return 0;
    // A client that closed its end no longer waits (a test stopped at its time limit): its run ends, with
    // the processes it started (its process group), as a started tool's would with its caller's tree.
    // Only the hang-up is watched: the request's bytes are the run's to read.
    for (int i = 0; i < nruns; i++)
      if (pfd[2 + i].revents && runs[i].pid > 0) {
        kill(-runs[i].pid, SIGKILL);
        runs[i].pid = -runs[i].pid;
      }
    if (pfd[1].revents) {
      struct signalfd_siginfo si;
      ssize_t got;
      do got = read(sfd, &si, sizeof si);
      while (got == (ssize_t)sizeof si);
      int status;
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (int i = 0; i < nruns; i++) {
          if (runs[i].pid != pid && runs[i].pid != -pid) continue;
          int32_t s = status;
          send(runs[i].conn, &s, sizeof s, MSG_NOSIGNAL);   // a client gone has nothing to be told
          close(runs[i].conn);
          runs[i] = runs[--nruns];
          break;
        }
      }
    }
    if (pfd[0].revents & POLLIN) {
      int conn = accept4(sock, NULL, NULL, SOCK_CLOEXEC);
      if (conn < 0) continue;
      struct ucred cred;
      socklen_t cl = sizeof cred;
      if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != getuid()) {
        close(conn);
        continue;
      }
      pid_t pid = fork();
      if (pid == 0) {
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);
        close(sock);
        close(sfd);
        for (int i = 0; i < nruns; i++) close(runs[i].conn);
        run_request(conn);
      }
      if (pid < 0) {
        close(conn);
        continue;
      }
      setpgid(pid, pid);   // before any hang-up is seen, whichever of the two runs first
      runs[nruns++] = (struct run){pid, conn};
    }
  }
}

static int server_main(int argc, char** argv, char** envp) {
  const char* name = getenv(TOOL_SERVER_ENV);
  if (!name || getenv(TOOL_SERVER_LATE_ENV)) return tool_main(argc, argv, envp);
  char* own = strdup(name);
  const char* idle = getenv(TOOL_SERVER_IDLE_ENV);
  int idle_ms = idle ? atoi(idle) : 30000;
  unsetenv(TOOL_SERVER_ENV);
  unsetenv(TOOL_SERVER_IDLE_ENV);
  unsetenv("LD_PRELOAD");
  exit(serve(own, idle_ms > 0 ? idle_ms : 30000));
}

// A script's run: its arguments and environment, each ending in a 0, go back to the script from the
// serving call below, which the run's fork is still inside; the interpreter keeps its own environment.
static jmp_buf script_run;
static char** script_environ;
static char* script_block;
static size_t script_size;

static int hand_to_script(int argc, char** argv, char** envp) {
  size_t size = 0;
  for (int i = 0; i < argc; i++) size += strlen(argv[i]) + 1;
  for (char** e = envp; *e; e++) size += strlen(*e) + 1;
  char* p = script_block = malloc(size);
  if (!p) _exit(TOOL_RUN_FAILED);
  for (int i = 0; i < argc; i++) p = stpcpy(p, argv[i]) + 1;
  for (char** e = envp; *e; e++) p = stpcpy(p, *e) + 1;
  script_size = size;
  environ = script_environ;
  longjmp(script_run, argc);
}

// syscall(TOOL_SERVE_CALL, out): in the server, serves until idle and returns 0; in a run, returns
// the run's argument count with the address and size of its block in out[0], out[1]. Any other call is
// the C library's.
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; i++) a[i] = va_arg(ap, long);
  va_end(ap);
  const char* name = number == TOOL_SERVE_CALL && getenv(TOOL_SERVER_LATE_ENV) ? getenv(TOOL_SERVER_ENV) : NULL;
  if (!name || !a[0]) {
    typedef long (*syscall_fn)(long, ...);
    static syscall_fn real;
    syscall_fn fn = __atomic_load_n(&real, __ATOMIC_RELAXED);
    if (!fn) __atomic_store_n(&real, fn = (syscall_fn)dlsym(RTLD_NEXT, "syscall"), __ATOMIC_RELAXED);
    return fn(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  uint64_t* out = (uint64_t*)a[0];
  char* own = strdup(name);
  const char* idle = getenv(TOOL_SERVER_IDLE_ENV);
  int idle_ms = idle ? atoi(idle) : 30000;
  unsetenv(TOOL_SERVER_ENV);
  unsetenv(TOOL_SERVER_IDLE_ENV);
  unsetenv(TOOL_SERVER_LATE_ENV);
  unsetenv("LD_PRELOAD");
  script_environ = environ;
  int argc = setjmp(script_run);
  if (argc > 0) {
    out[0] = (uint64_t)(uintptr_t)script_block;
    out[1] = script_size;
    return argc;
  }
  tool_main = hand_to_script;
  if (serve(own, idle_ms > 0 ? idle_ms : 30000) != 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  typedef int (*start_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);
  start_fn real = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
  tool_main = main;
  return real(server_main, argc, argv, init, fini, rtld_fini, stack_end);
}
