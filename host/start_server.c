// Loaded into the plug-in (LD_PRELOAD) when the host starts it to serve
// starts: once the dynamic loader has mapped and linked the plug-in's
// libraries, each run's process is made as a copy of this one, instead of
// an exec that maps and links them all again. Without NIVREL_START_SERVER
// in the environment it does nothing.
//
// A request on the socket named by NIVREL_START_SERVER is one packet: a
// header, the run's argv and environment as NUL-ended strings, and five
// descriptors (stdin, stdout and stderr, the plug-in's read and write ends,
// the start's failure pipe). The copy is the host's child (CLONE_PARENT),
// sets itself up as the host's own start does, takes the run's arguments
// and environment, closes the failure pipe as an exec would, and goes on
// into the plug-in's main. The answer is the copy's pid, or -errno.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

#define START_MAGIC 0x6e767331u
#define START_FDS 5
#define START_MAX_PACKET (1u << 20)

struct start_header {
  uint32_t magic;
  uint32_t argc;
  uint32_t envc;
  int32_t parent;       // the host's pid
  int32_t read_target;  // where the read and write ends go, as argv names them
  int32_t write_target;
};

// As the host's own start reports a failure before exec.
struct start_failure {
  int step;
  int error;
};
enum { kDescriptors = 1, kGroup = 3 };

static void fail_in_child(int failure_fd, int step) {
  struct start_failure failure = {step, errno};
  ssize_t ignored = write(failure_fd, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

static int close_between(unsigned first, unsigned last) {
  if (first > last) return 0;
  return (int)syscall(SYS_close_range, first, last, 0);
}

// Splits `count` NUL-ended strings off the front of [*at, end).
static int take_strings(char** at, char* end, uint32_t count, char** into) {
  for (uint32_t i = 0; i < count; ++i) {
    char* nul = memchr(*at, '\0', (size_t)(end - *at));
    if (!nul) return -1;
    into[i] = *at;
    *at = nul + 1;
  }
  into[count] = NULL;
  return 0;
}

// The copy: from here on it is the run's plug-in.
static void become_run(const struct start_header* header, int* fds, char* strings, char* end, int argc, char** argv,
                       char** envp) {
  int failure_fd = fds[4];
  if (setpgid(0, 0) != 0) fail_in_child(failure_fd, kGroup);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(failure_fd, kGroup);
  if (getppid() != header->parent) _exit(127);  // the host is already gone

  // Every descriptor received is moved above the targets first, so that no
  // dup2 below lands on one still needed.
  int base = header->read_target > header->write_target ? header->read_target : header->write_target;
  int moved[START_FDS];
  for (int i = 0; i < START_FDS; ++i) {
    moved[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, base + 1);
    if (moved[i] < 0) fail_in_child(failure_fd, kDescriptors);
    close(fds[i]);
  }
  failure_fd = moved[4];
  if (dup2(moved[0], STDIN_FILENO) < 0 || dup2(moved[1], STDOUT_FILENO) < 0 || dup2(moved[1], STDERR_FILENO) < 0 ||
      dup2(moved[2], header->read_target) < 0 || dup2(moved[3], header->write_target) < 0)
    fail_in_child(failure_fd, kDescriptors);
  // Everything else goes: this server's socket and pipes, the copies above.
  int keep[3] = {header->read_target, header->write_target, failure_fd};
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (keep[j] < keep[i]) {
        int t = keep[i];
        keep[i] = keep[j];
        keep[j] = t;
      }
  unsigned next = STDERR_FILENO + 1;
  for (int i = 0; i < 3; ++i) {
    if (close_between(next, (unsigned)keep[i] - 1) != 0) fail_in_child(failure_fd, kDescriptors);
    next = (unsigned)keep[i] + 1;
  }
  if (close_between(next, ~0u) != 0) fail_in_child(failure_fd, kDescriptors);

  // The run's arguments and environment, in the arrays main is handed.
  char* run_argv[header->argc + 1];
  char* run_env[header->envc + 1];
  if (take_strings(&strings, end, header->argc, run_argv) != 0 ||
      take_strings(&strings, end, header->envc, run_env) != 0) {
    errno = EINVAL;
    fail_in_child(failure_fd, kDescriptors);
  }
  for (int i = 0; i < argc; ++i) argv[i] = run_argv[i];
  for (uint32_t i = 0; i <= header->envc; ++i) envp[i] = run_env[i];
  environ = envp;
  close(failure_fd);  // as an exec would
}

// Answers one request into `packet` (START_MAX_PACKET bytes); returns 1 in the copy only.
static int serve_one(int socket_fd, char* packet, int argc, char** argv, char** envp, size_t env_slots,
                     void* tid_address, void* robust_head, size_t robust_length) {
  union {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int) * START_FDS)];
  } control;
  struct iovec io = {packet, START_MAX_PACKET};
  struct msghdr message = {0};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  ssize_t got;
  do got = recvmsg(socket_fd, &message, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  if (got <= 0) _exit(0);  // the host has gone, or is done with this server

  int fds[START_FDS];
  int fd_count = 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int n = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      for (int i = 0; i < n; ++i) {
        int fd;
        memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (fd_count < START_FDS) fds[fd_count++] = fd;
        else close(fd);
      }
    }

  int32_t answer = 0;
  struct start_header header;
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || fd_count != START_FDS || (size_t)got < sizeof header) {
    answer = -EINVAL;
  } else {
    memcpy(&header, packet, sizeof header);
    if (header.magic != START_MAGIC || header.argc != (uint32_t)argc || header.envc >= env_slots ||
        header.read_target <= STDERR_FILENO || header.write_target <= STDERR_FILENO)
      answer = -EINVAL;
  }
  if (answer == 0) {
    struct clone_args args;
    memset(&args, 0, sizeof args);
    args.flags = CLONE_PARENT | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID;
    args.child_tid = (uint64_t)(uintptr_t)tid_address;
    long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
      if (robust_head) syscall(SYS_set_robust_list, robust_head, robust_length);
      become_run(&header, fds, packet + sizeof header, packet + got, argc, argv, envp);
      return 1;
    }
    answer = pid > 0 ? (int32_t)pid : -errno;
  }
  for (int i = 0; i < fd_count; ++i) close(fds[i]);
  ssize_t sent;
  do sent = send(socket_fd, &answer, sizeof answer, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent != (ssize_t)sizeof answer) _exit(0);
  return 0;
}

// Whether this process runs one thread only: a copy gets only the thread
// that made it, so a server with more would hand on locks no one releases.
static int single_threaded(void) {
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  // The 20th field, counted from after the name's closing parenthesis.
  char* at = strrchr(text, ')');
  if (!at) return 0;
  for (int field = 2; field < 20 && at; ++field) at = strchr(at + 1, ' ');
  return at && strtol(at + 1, NULL, 10) == 1;
}

__attribute__((constructor)) static void start_server(int argc, char** argv, char** envp) {
  const char* named = getenv("NIVREL_START_SERVER");
  if (!named) return;
  // A loader that does not hand constructors the arguments, or libraries
  // that started threads: no copies; the host starts the runs by exec.
  if (!argv || !envp || !single_threaded()) _exit(126);
  char* rest = NULL;
  long socket_fd = strtol(named, &rest, 10);
  if (*named == '\0' || *rest != '\0' || socket_fd <= STDERR_FILENO || socket_fd > 1 << 20) _exit(126);
  size_t env_slots = 0;
  while (envp[env_slots]) ++env_slots;

  // The copies' thread needs the kernel told where its id lives, as fork
  // tells it; a kernel that will not say cannot serve.
  void* tid_address = NULL;
  if (prctl(PR_GET_TID_ADDRESS, &tid_address) != 0 || !tid_address) _exit(126);
  void* robust_head = NULL;
  size_t robust_length = 0;
  if (syscall(SYS_get_robust_list, 0, &robust_head, &robust_length) != 0) robust_head = NULL;

  char* packet = malloc(START_MAX_PACKET);
  if (!packet) _exit(126);
  for (;;)
    if (serve_one((int)socket_fd, packet, argc, argv, envp, env_slots + 1, tid_address, robust_head, robust_length))
      return;
}
