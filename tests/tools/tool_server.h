// What tool_client.c sends tool_server.c: this head with the client's standard input, output and error
// attached, then `size` bytes: the working directory, the `argc` arguments and the `envc` environment
// variables, each ending in a 0. The answer: the run's process id (4 bytes) once it has its request
// (before that nothing has run, and the client may run the tool itself), then its wait status (4 bytes).
#ifndef TESTS_TOOLS_TOOL_SERVER_H
#define TESTS_TOOLS_TOOL_SERVER_H

#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#define TOOL_SERVER_ENV "CAM_TOOL_SERVER"
// How long a server waits for a run before it ends, in milliseconds (30000 unless set).
#define TOOL_SERVER_IDLE_ENV "CAM_TOOL_SERVER_IDLE"
// Set by the client for a script tool: the interpreter starts as usual, and the script, once it has
// loaded what its runs share, calls syscall(TOOL_SERVE_CALL, 16 bytes) to serve (tool_server.c).
#define TOOL_SERVER_LATE_ENV "CAM_TOOL_SERVER_LATE"
#define TOOL_SERVE_CALL 0x43414d53L
// A function the tool may export (void NAME(void)): the server calls it once, before its first run.
#define TOOL_SERVER_PREPARE "tool_server_prepare"
#define TOOL_PROTOCOL 2   // in the server's name: a client talks only to a server of its own protocol
#define TOOL_REQUEST_MAGIC 0x43414d54u
#define TOOL_REQUEST_MAX (16u << 20)
// A run whose request could not be read exits so (the client says so).
#define TOOL_RUN_FAILED 125

struct tool_request_head {
  uint32_t magic;
  uint32_t size;
  uint32_t argc;
  uint32_t envc;
  uint32_t umask;
  uint64_t ignored;   // the signals the client ignores (bit n: signal n), as an exec'd tool would
  uint64_t blocked;   // and those it blocks
};

// The message of a request's head, the standard files attached in `control` (3 descriptors' room).
static inline void tool_request_message(struct msghdr* msg, struct iovec* iov, struct tool_request_head* head,
                                        void* control, size_t control_size) {
  iov->iov_base = head;
  iov->iov_len = sizeof *head;
  memset(msg, 0, sizeof *msg);
  memset(control, 0, control_size);
  msg->msg_iov = iov;
  msg->msg_iovlen = 1;
  msg->msg_control = control;
  msg->msg_controllen = control_size;
}

#endif
