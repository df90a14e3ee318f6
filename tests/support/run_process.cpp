/*
 * Starts a program in a child process, feeds it input and gathers its output, exit state and peak
 * memory as plain results. Everything a child needs is built before the fork; after it the child
 * only rewires descriptors, applies limits and execs, while the parent polls its own ends until
 * the streams close or the deadline passes, then reaps the child. run_routed does this with pipes
 * or files, and run_morvet_in_terminal with a pseudo-terminal on which it also types keys. In
 * both, a child still unreaped when the loops end is killed and waited for, so none outlives its
 * result.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/folders.h"

namespace morvet::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Nine characters, the last of them a space; the prompt counts only once that space has arrived.
constexpr std::string_view prompt_text = "(YnAsc?) ";

// Short enough that a finished child is noticed at once, long enough not to spin.
constexpr int poll_interval_ms = 20;

// Reads errno, so it has to come straight after the failed call. For the parent side only: in a
// forked child an exception would carry on through a copy of the test process, which is why code
// there ends in child_fail instead.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Sole owner of one descriptor, with -1 for none. An empty Fd is useful as it stands: poll skips
// negative descriptors, and the code below tests get() >= 0 to learn whether a stream is captured.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Closes what it held before taking over the other's descriptor; the self-check keeps a
  // self-move from closing the descriptor it is meant to keep.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec matters here: the child inherits both ends of each pipe, and a program holding the
// write end of its own standard input would never see EOF. The copies dup2 makes on 0, 1 and 2 do
// not carry the flag, so those survive the exec.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  return Pipe {Fd(fds[0]), Fd(fds[1])};
}

// The flag belongs to the open end, not to the whole pipe, so setting it on the parent's end
// leaves the child's streams blocking as usual.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
}

// argv for execv, built before fork so that the child only makes
// async-signal-safe calls.
struct ArgumentVector {
  std::vector<std::string> strings;
  std::vector<char*> pointers;

  ArgumentVector(const std::string& program, const std::vector<std::string>& arguments) {
    strings.push_back(program);
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    // Pointers are taken only after the last string is in place, since a growing vector would move
    // short strings and their characters with them. For the same reason a copy of this struct
    // would still point into the original.
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

// The test's environment with `settings` ("NAME=value") in place of the
// variables of those names; built before fork, like the arguments.
struct EnvironmentVector {
  std::vector<std::string> strings;
  std::vector<char*> pointers;

  explicit EnvironmentVector(const std::vector<std::string>& settings) : strings(settings) {
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string_view name(*variable, std::strcspn(*variable, "="));
      // Matches whole names only: for the variable PATH, the setting "PATH=/x" has '=' at index 4
      // and replaces it, while "PATHS=/x" has 'S' there and does not.
      const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const std::string& setting) {
        return setting.size() > name.size() && setting.compare(0, name.size(), name) == 0 && setting[name.size()] == '=';
      });
      if (!replaced) strings.push_back(*variable);
    }
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

// In the child: report why it could not become the program, then leave.
[[noreturn]] void child_fail(const char* what) {
  // Saved first, because the writes below may change errno. The message goes to descriptor 2,
  // which is the test's own standard error until the child has redirected it. _exit skips the exit
  // handlers and stream buffers copied from the test process, which would otherwise run or be
  // flushed twice.
  const int error = errno;
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, ": ", 2);
  const char* text = std::strerror(error);
  (void)!::write(2, text, std::strlen(text));
  (void)!::write(2, "\n", 1);
  ::_exit(127);
}

// The test process ignores SIGPIPE so that feeding a child that quit early
// cannot kill it; ignored signals survive exec, so the child gets them back.
// So do the termination signals, which a test runner started in the
// background has ignored and the tool would keep ignoring.
void restore_child_signals() {
  for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(signal_number, SIG_DFL);
  // The set of blocked signals also survives fork and exec, so a default action alone would not
  // let a blocked signal through.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child, last before exec: the user switch comes after the limits,
// which a process may only lower once it is no longer root.
void apply_limits(const ChildLimits& limits) {
  if (limits.address_space != 0) {
    const rlimit limit {limits.address_space, limits.address_space};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) child_fail("setrlimit RLIMIT_AS");
  }
  if (limits.processes != 0) {
    const rlimit limit {limits.processes, limits.processes};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) child_fail("setrlimit RLIMIT_NPROC");
  }
  if (limits.open_files != 0) {
    const rlimit limit {limits.open_files, limits.open_files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) child_fail("setrlimit RLIMIT_NOFILE");
  }
  if (limits.user != 0) {
    // The groups go first and the user last, since after setuid the process no longer has the
    // privilege to change its groups. The one number serves as both user and group id.
    if (::setgroups(0, nullptr) != 0 || ::setgid(limits.user) != 0 || ::setuid(limits.user) != 0)
      child_fail("switching user");
  }
}

void ignore_sigpipe_once() {
  // A function-local static is initialized once even when threads race for it. The setting holds
  // for the whole test process from then on; a write to a child that has gone then fails with
  // EPIPE instead of raising the signal.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Final sweep after the child has been reaped. It expects a nonblocking descriptor: EAGAIN ends it
// just as EOF does, so a grandchild that still holds the write end cannot make it hang.
void drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

// Reads what is there; false once the writer side is gone (EOF, or EIO on a
// pseudo-terminal master whose slave was closed).
bool read_available(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    return false;
  }
}

struct ExitInfo {
  int exit_status = -1;
  int signal = 0;
  std::uint64_t peak_kib = 0;
};

// Exactly one of the two fields changes for an ended child: exit code 3 gives exit_status 3 and
// signal 0, death by SIGKILL gives exit_status -1 and signal 9. Linux reports ru_maxrss in KiB, so
// it needs no conversion.
ExitInfo decode_wait_status(int status, const rusage& usage) {
  ExitInfo info;
  if (WIFEXITED(status)) info.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) info.signal = WTERMSIG(status);
  info.peak_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
  return info;
}

// True once the child has been collected, after which its id may be reused and must not be
// signalled. Without `wait`, a running child makes wait4 return 0 and this return false. `info` is
// written only on success. wait4 rather than waitpid, because it also delivers the child's
// resource usage.
bool reap(pid_t pid, bool wait, ExitInfo& info) {
  int status = 0;
  for (;;) {
    rusage usage {};
    const pid_t done = ::wait4(pid, &status, wait ? 0 : WNOHANG, &usage);
    if (done == pid) {
      info = decode_wait_status(status, usage);
      return true;
    }
    if (done < 0 && errno == EINTR) continue;
    return false;
  }
}

// Clamped at zero because poll takes a negative timeout as "wait forever". Fractions are cut off,
// so 0.4 ms left counts as 0.
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Counts over the whole transcript each time, not just the newest bytes, so a prompt split between
// two reads is still found.
std::size_t count_prompts(const std::string& transcript) {
  std::size_t count = 0;
  for (std::size_t at = transcript.find(prompt_text); at != std::string::npos;
       at = transcript.find(prompt_text, at + prompt_text.size()))
    ++count;
  return count;
}

// The product switches the terminal out of line mode just before it reads a
// key. Typing earlier would let the line discipline see the key first: Enter
// would become a newline and Ctrl-C a SIGINT.
bool reading_single_keys(int master) {
  // Asked of the master, which on Linux reports the modes of the slave side. A failed query counts
  // as "not yet", so the key is held back and the caller's loop asks again.
  termios mode {};
  return ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
}

}  // namespace

namespace {

// Decided when this file is compiled, so it describes the child only if the tool is built with the
// same sanitizers. GCC defines the __SANITIZE_ macros, Clang answers through __has_feature; that
// test is nested because a preprocessor without __has_feature could not parse it.
bool sanitizer_runtime() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace

bool address_space_limits_work() { return !sanitizer_runtime(); }

bool descriptor_limits_work() { return !sanitizer_runtime(); }

const std::string& morvet_binary() {
  static const std::string path = MORVET_BINARY;
  return path;
}

namespace {

// The common path of the run_ functions that use no terminal. A stream that is not captured has no
// pipe and its Fd stays empty. Text input is written only inside the poll loop, which runs while a
// captured stream is open; the callers that route output pass null_input.
ProcessResult run_routed(const std::string& program, const std::filesystem::path& working_directory,
                         const std::vector<std::string>& arguments, const StandardInput& input,
                         std::chrono::milliseconds timeout, const OutputRouting& routing, const ChildLimits& limits,
                         const OutputWatch& watch = {}) {
  ignore_sigpipe_once();
  ArgumentVector argv(program, arguments);
  EnvironmentVector environment(limits.environment);
  const std::string directory = working_directory.string();
  Pipe out;
  if (routing.out_path.empty()) out = make_pipe();
  Pipe err;
  if (!routing.err_to_out) err = make_pipe();
  Pipe in;
  if (input.kind == StandardInput::Kind::text) in = make_pipe();

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    restore_child_signals();
    if (::setsid() < 0) child_fail("setsid");
    if (::chdir(directory.c_str()) != 0) child_fail("chdir");
    // In the closed case the next open may itself receive descriptor 0. With an out_path, out_fd
    // is then 0, is copied to 1 and closed again, so standard input does end up closed. The null
    // device may likewise land on 0 directly, and then must not be closed.
    switch (input.kind) {
      case StandardInput::Kind::closed: ::close(0); break;
      case StandardInput::Kind::null_device: {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd < 0 || ::dup2(null_fd, 0) < 0) child_fail("stdin");
        if (null_fd != 0) ::close(null_fd);
        break;
      }
      case StandardInput::Kind::text:
        if (::dup2(in.read.get(), 0) < 0) child_fail("stdin");
        break;
    }
    if (!routing.out_path.empty()) {
      const int out_fd = ::open(routing.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out_fd < 0 || ::dup2(out_fd, 1) < 0) child_fail("stdout");
      if (out_fd != 1) ::close(out_fd);
    } else if (::dup2(out.write.get(), 1) < 0) {
      child_fail("dup2");
    }
    // Comes after standard output is in place: joining the streams copies whatever descriptor 1
    // refers to at this moment, file or pipe.
    if (::dup2(routing.err_to_out ? 1 : err.write.get(), 2) < 0) child_fail("dup2");
    apply_limits(limits);
    ::execve(argv.pointers[0], argv.pointers.data(), environment.pointers.data());
    child_fail("execv");
  }

  // The parent must let go of the child's ends. While it held a write end itself, read_available
  // would never see EOF and the loop would run to the deadline.
  out.write.reset();
  err.write.reset();
  in.read.reset();
  if (out.read.get() >= 0) set_nonblocking(out.read.get());
  if (err.read.get() >= 0) set_nonblocking(err.read.get());
  std::size_t input_written = 0;
  if (input.kind == StandardInput::Kind::text) {
    set_nonblocking(in.write.get());
    if (input.text.empty()) in.write.reset();
  }

  ProcessResult result;
  const Clock::time_point deadline = Clock::now() + timeout;
  bool out_open = out.read.get() >= 0;
  bool err_open = err.read.get() >= 0;
  while (out_open || err_open) {
    // Finished or absent streams enter as -1, which poll ignores, so the three positions stay
    // fixed.
    pollfd fds[3] = {{out_open ? out.read.get() : -1, POLLIN, 0},
                     {err_open ? err.read.get() : -1, POLLIN, 0},
                     {in.write.get(), POLLOUT, 0}};
    const int left = milliseconds_left(deadline);
    const int ready = ::poll(fds, 3, watch ? std::min(left, poll_interval_ms) : left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail("poll");
    // Nothing ready means the timeout only if poll waited out the rest. With a watch and 500 ms
    // left, poll returns after 20 ms and the loop goes on; with 15 ms left it waited all 15 and
    // the time is up. Without a watch, the pass after the full wait finds 0 left and ends here.
    if (ready == 0 && left <= (watch ? poll_interval_ms : 0)) {
      result.timed_out = true;
      break;
    }
    if (fds[0].revents != 0) out_open = read_available(out.read.get(), result.out);
    if (fds[1].revents != 0) err_open = read_available(err.read.get(), result.err);
    if (fds[2].revents & (POLLERR | POLLHUP)) {
      in.write.reset();
    } else if (fds[2].revents & POLLOUT) {
      // A nonblocking write may take only part of the text; input_written remembers where the next
      // one resumes.
      const ssize_t put =
          ::write(in.write.get(), input.text.data() + input_written, input.text.size() - input_written);
      if (put > 0) input_written += static_cast<std::size_t>(put);
      // EOF after the text, as from a file.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || input_written == input.text.size()) in.write.reset();
    }
    // The child is not reaped yet, so its id still names it.
    if (watch) watch(result.out, pid);
  }
  // A child may close both streams and still run: the deadline holds for
  // its exit as well.
  ExitInfo info;
  bool exited = false;
  while (!result.timed_out && !(exited = reap(pid, false, info))) {
    if (milliseconds_left(deadline) == 0) {
      result.timed_out = true;
    } else {
      ::poll(nullptr, 0, poll_interval_ms);
    }
  }
  // Reached with the child unreaped after a timeout, so its id is still its own. SIGKILL cannot be
  // ignored, and the blocking reap then collects it; such a result normally shows signal 9 and
  // exit_status -1.
  if (!exited) {
    ::kill(pid, SIGKILL);
    reap(pid, true, info);
  }
  if (out.read.get() >= 0) drain(out.read.get(), result.out);
  if (err.read.get() >= 0) drain(err.read.get(), result.err);
  result.exit_status = info.exit_status;
  result.signal = info.signal;
  result.peak_kib = info.peak_kib;
  return result;
}

}  // namespace

ProcessResult run_program(const std::string& program, const std::filesystem::path& working_directory,
                          const std::vector<std::string>& arguments, const StandardInput& input,
                          std::chrono::milliseconds timeout, const ChildLimits& limits) {
  return run_routed(program, working_directory, arguments, input, timeout, {}, limits);
}

int start_morvet(const std::filesystem::path& working_directory, const std::vector<std::string>& arguments) {
  ArgumentVector argv(morvet_binary(), arguments);
  const std::string directory = working_directory.string();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    restore_child_signals();
    if (::setsid() < 0) child_fail("setsid");
    // Opened for reading and writing, as the one descriptor serves both standard input and
    // standard output.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0) child_fail("/dev/null");
    if (::chdir(directory.c_str()) != 0) child_fail("chdir");
    ::execv(argv.pointers[0], argv.pointers.data());
    child_fail("execv");
  }
  return pid;
}

ProcessResult run_morvet(const std::filesystem::path& working_directory, const std::vector<std::string>& arguments,
                         const StandardInput& input, std::chrono::milliseconds timeout, const ChildLimits& limits) {
  return run_program(morvet_binary(), working_directory, arguments, input, timeout, limits);
}

ProcessResult run_morvet_routed(const std::filesystem::path& working_directory,
                                const std::vector<std::string>& arguments, const OutputRouting& routing) {
  return run_routed(morvet_binary(), working_directory, arguments, null_input(), default_timeout, routing, {});
}

ProcessResult run_morvet_watched(const std::filesystem::path& working_directory,
                                 const std::vector<std::string>& arguments, const OutputRouting& routing,
                                 const OutputWatch& watch) {
  return run_routed(morvet_binary(), working_directory, arguments, null_input(), default_timeout, routing, {}, watch);
}

namespace {

// In the child, as the session's leader: runs the rest as a job in a
// foreground process group of its own, as a job-control shell does, and
// ends as the job ended. A process group whose parent is in the same
// session can be stopped by SIGTSTP; the session leader's own cannot.
void become_job_of_a_leader(int terminal) {
  const pid_t job = ::fork();
  if (job < 0) child_fail("fork");
  if (job == 0) {
    // Both the job and the leader set the group, so it exists whichever of them runs first.
    if (::setpgid(0, 0) != 0) child_fail("setpgid");
    // A background group taking the terminal would be stopped by SIGTTOU.
    ::signal(SIGTTOU, SIG_IGN);
    if (::tcsetpgrp(terminal, ::getpgrp()) != 0) child_fail("tcsetpgrp");
    ::signal(SIGTTOU, SIG_DFL);
    return;
  }
  ::setpgid(job, job);
  int status = 0;
  // Without WUNTRACED a merely stopped job does not end the wait, so a test can stop it and
  // continue it later.
  while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// The job a leader started: its one child, once it is there.
pid_t job_of(pid_t leader) {
  const std::string children = "/proc/" + std::to_string(leader) + "/task/" + std::to_string(leader) + "/children";
  // The leader may not have forked yet, so this retries with 1 ms pauses, about a second in all.
  // The file lists ids separated by spaces, and stol reads the first: "4321 " gives 4321.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string listed = read_text(children);
    if (!listed.empty()) return static_cast<pid_t>(std::stol(listed));
    ::poll(nullptr, 0, 1);
  }
  fail("no job below the session leader");
}

}  // namespace

TerminalResult run_morvet_in_terminal(const std::filesystem::path& working_directory,
                                      const std::vector<std::string>& arguments, std::string_view keys,
                                      std::chrono::milliseconds timeout,
                                      const std::function<void(std::size_t keys_sent, int child)>& before_key,
                                      bool job_control) {
  ignore_sigpipe_once();
  ArgumentVector argv(morvet_binary(), arguments);
  const std::string directory = working_directory.string();

  // O_NOCTTY here and on the slave keeps the terminal from becoming the test process's own; it is
  // meant for the child's new session.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) fail("posix_openpt");
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) fail("grantpt");
  char slave_name[128];
  if (::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0) fail("ptsname_r");
  // Held open by the test until the child is gone, so that the master never
  // reports a hang-up while output may still be buffered.
  Fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) fail("open pty slave");
  termios mode {};
  if (::tcgetattr(slave.get(), &mode) != 0) fail("tcgetattr");
  // Keep "\n" as written, so that transcripts compare with the program's text.
  mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
  if (::tcsetattr(slave.get(), TCSANOW, &mode) != 0) fail("tcsetattr");
  // Read back so that the later comparison starts from the modes the terminal really took, not the
  // ones asked for.
  if (::tcgetattr(slave.get(), &mode) != 0) fail("tcgetattr");

  Pipe err = make_pipe();

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    restore_child_signals();
    if (::setsid() < 0) child_fail("setsid");
    const int terminal = ::open(slave_name, O_RDWR);
    if (terminal < 0) child_fail("open terminal");
    // Only a session leader without a terminal can claim one, hence the setsid before it. The job
    // below relies on this too, as tcsetpgrp works only on the caller's controlling terminal.
    if (::ioctl(terminal, TIOCSCTTY, 0) != 0) child_fail("TIOCSCTTY");
    if (job_control) become_job_of_a_leader(terminal);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0) child_fail("open /dev/null");
    if (::dup2(null_fd, 0) < 0 || ::dup2(terminal, 1) < 0 || ::dup2(err.write.get(), 2) < 0) child_fail("dup2");
    if (::chdir(directory.c_str()) != 0) child_fail("chdir");
    ::execv(argv.pointers[0], argv.pointers.data());
    child_fail("execv");
  }

  err.write.reset();
  set_nonblocking(master.get());
  set_nonblocking(err.read.get());

  TerminalResult result;
  const Clock::time_point deadline = Clock::now() + timeout;
  ExitInfo info;
  bool exited = false;
  bool err_open = true;
  std::size_t answered = 0;  // prompts seen when the last key was typed
  while (!exited) {
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2] = {{master.get(), POLLIN, 0}, {err_open ? err.read.get() : -1, POLLIN, 0}};
    // The short wait is needed even when no output is due: leaving line mode and exiting are not
    // events on these descriptors, so they are noticed only by looking again.
    const int ready = ::poll(fds, 2, std::min(poll_interval_ms, milliseconds_left(deadline)));
    if (ready < 0 && errno != EINTR) fail("poll");
    if (ready > 0 && fds[0].revents != 0) read_available(master.get(), result.transcript);
    if (ready > 0 && fds[1].revents != 0) err_open = read_available(err.read.get(), result.err);

    result.prompts = count_prompts(result.transcript);
    // A question is open while more prompts have been seen than were answered. After one prompt
    // and one key both counts are 1 and nothing is typed until a second prompt appears. If that is
    // followed by a third before the key goes out, `answered` jumps to 3 and the one key covers
    // both.
    if (result.prompts > answered) {
      if (result.keys_sent == keys.size()) {
        result.ran_out_of_keys = true;
        break;
      }
      if (reading_single_keys(master.get())) {
        if (before_key) {
          // Under job control `pid` is the leader, so the callback is given the job's id, the
          // process a signal should reach.
          before_key(result.keys_sent, job_control ? job_of(pid) : pid);
          // It may have made the child ask again: the key is for that question.
          read_available(master.get(), result.transcript);
          result.prompts = count_prompts(result.transcript);
        }
        const char key = keys[result.keys_sent];
        // If the write fails, neither counter moves and the same key is tried on the next pass.
        if (::write(master.get(), &key, 1) == 1) {
          ++result.keys_sent;
          answered = result.prompts;
        }
      }
    }
    exited = reap(pid, false, info);
  }
  if (!exited) {
    // The time ran out with a prompt still open, which is taken to mean that the terminal never
    // left line mode.
    if (result.timed_out && result.prompts > answered) result.stayed_canonical = true;
    ::kill(pid, SIGKILL);
    reap(pid, true, info);
  }
  termios final_mode {};
  // Checked while the test still holds the slave open, and against the modes saved before the
  // fork. Local, input and output flags are compared; control characters and speeds are not.
  result.modes_restored = ::tcgetattr(slave.get(), &final_mode) == 0 && final_mode.c_lflag == mode.c_lflag &&
                          final_mode.c_iflag == mode.c_iflag && final_mode.c_oflag == mode.c_oflag;
  read_available(master.get(), result.transcript);
  slave.reset();
  read_available(master.get(), result.transcript);
  drain(err.read.get(), result.err);
  result.prompts = count_prompts(result.transcript);
  result.exit_status = info.exit_status;
  result.signal = info.signal;
  return result;
}

// The command name in the stat line stands in parentheses and may itself hold spaces or ')', so
// fields are counted from the last ')'. What follows starts at field 3, and twenty reads, 3 to 22,
// leave the start time in `field`. With no such process the line is empty, rfind's npos + 1 wraps
// to 0, and the result is an empty string.
std::string start_time_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

// GoogleTest prints a value through its operator<<, so a failed expectation on a result shows both
// streams in full.
std::ostream& operator<<(std::ostream& out, const ProcessResult& result) {
  out << "exit status " << result.exit_status;
  if (result.signal != 0) out << ", killed by signal " << result.signal;
  if (result.timed_out) out << ", TIMED OUT";
  return out << "\n--- stdout ---\n" << result.out << "\n--- stderr ---\n" << result.err << "\n---";
}

std::ostream& operator<<(std::ostream& out, const TerminalResult& result) {
  out << "exit status " << result.exit_status << ", prompts " << result.prompts << ", keys sent "
      << result.keys_sent;
  if (result.signal != 0) out << ", killed by signal " << result.signal;
  if (result.timed_out) out << ", TIMED OUT";
  if (result.ran_out_of_keys) out << ", prompted after the last key";
  if (result.stayed_canonical) out << ", terminal never left line mode at the prompt";
  // The one flag reported when false: a terminal that could not be queried at the end counts as
  // not restored.
  if (!result.modes_restored) out << ", terminal modes not restored";
  return out << "\n--- terminal ---\n" << result.transcript << "\n--- stderr ---\n" << result.err << "\n---";
}

}  // namespace morvet::test_support
