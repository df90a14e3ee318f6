// Runs the built morvet binary the way a user or a script would, so that the
// command-line tests see exactly the bytes, exit status and console dialogue
// that ship.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace morvet::test_support {

// Long enough for a sanitizer build on a loaded machine; only a hung child
// ever gets near it.
inline constexpr std::chrono::milliseconds default_timeout {30000};

// Where the child's standard input comes from.
struct StandardInput {
  enum class Kind { closed, null_device, text };
  Kind kind = Kind::null_device;
  std::string text;
};
inline StandardInput closed_input() { return {StandardInput::Kind::closed, {}}; }
inline StandardInput null_input() { return {StandardInput::Kind::null_device, {}}; }
inline StandardInput text_input(std::string text) { return {StandardInput::Kind::text, std::move(text)}; }

// Where the child's standard output and standard error go, when not into
// two pipes of their own.
struct OutputRouting {
  std::string out_path;     // standard output to this file (e.g. /dev/full); empty: captured in `out`
  bool err_to_out = false;  // standard error joins standard output, as with 2>&1
};

// What the child is held to, set between fork and exec; zero leaves a
// setting as the test process has it.
struct ChildLimits {
  std::uint64_t address_space = 0;  // RLIMIT_AS, bytes
  std::uint64_t processes = 0;      // RLIMIT_NPROC: processes and threads of its user
  std::uint64_t open_files = 0;     // RLIMIT_NOFILE: descriptors, the three standard streams included
  // The user and group the child runs as, without supplementary groups
  // (only a root test process may switch). RLIMIT_NPROC counts exactly only
  // for a user that runs nothing else.
  unsigned user = 0;
  // Variables set for the child over the test's own, as "NAME=value": a
  // library preloaded into it (LD_PRELOAD) that withholds memory, say.
  std::vector<std::string> environment;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // 0..255 as a shell sees it; -1 unless the child exited
  int signal = 0;        // the signal that ended the child, 0 when it exited
  bool timed_out = false;
  std::uint64_t peak_kib = 0;  // the most memory the child held at once (its maximum resident set)
};

struct TerminalResult {
  std::string transcript;  // every byte the child wrote to the terminal
  std::string err;
  int exit_status = -1;
  int signal = 0;
  bool timed_out = false;
  std::size_t prompts = 0;       // times "(YnAsc?) " appeared
  std::size_t keys_sent = 0;
  bool ran_out_of_keys = false;  // a prompt came after the last key; the child was killed
  bool stayed_canonical = false; // a prompt came but the terminal never left line mode
  bool modes_restored = false;   // the terminal ended in the modes it started in
};

// Whether an address-space limit (ChildLimits::address_space) can hold the
// tool: ASan and TSan reserve terabytes of it for their shadow memory, so a
// sanitizer build cannot even start under one.
bool address_space_limits_work();

// Whether a descriptor limit (ChildLimits::open_files) leaves the tool's
// own code alone: the sanitizers' runtimes need descriptors of their own
// (UBSan opens a pipe to check each object's type), and fail without them.
bool descriptor_limits_work();

// The absolute path of the morvet binary under test.
const std::string& morvet_binary();

// Runs `program` with `arguments` in its own session (so it has no
// controlling terminal and can never block on the developer's console),
// capturing standard output and standard error separately.
ProcessResult run_program(const std::string& program, const std::filesystem::path& working_directory,
                          const std::vector<std::string>& arguments, const StandardInput& input = null_input(),
                          std::chrono::milliseconds timeout = default_timeout, const ChildLimits& limits = {});

ProcessResult run_morvet(const std::filesystem::path& working_directory, const std::vector<std::string>& arguments,
                         const StandardInput& input = null_input(),
                         std::chrono::milliseconds timeout = default_timeout, const ChildLimits& limits = {});

// Starts morvet in the background, in its own session, with every signal
// at its default action, standard input and output on /dev/null and
// standard error inherited; the child's process id, for the caller to
// signal and wait for.
int start_morvet(const std::filesystem::path& working_directory, const std::vector<std::string>& arguments);

// run_morvet with its output routed; what is not captured stays empty.
ProcessResult run_morvet_routed(const std::filesystem::path& working_directory,
                                const std::vector<std::string>& arguments, const OutputRouting& routing);

// Called with the standard output captured so far (empty when it goes to a
// file) and the child's process id, whenever output arrives and every few
// milliseconds while the child's standard error is open.
using OutputWatch = std::function<void(const std::string& out, int child)>;

// run_morvet_routed, watched: the watch may signal the child.
ProcessResult run_morvet_watched(const std::filesystem::path& working_directory,
                                 const std::vector<std::string>& arguments, const OutputRouting& routing,
                                 const OutputWatch& watch);

// Runs morvet with a fresh pseudo-terminal as its controlling terminal and
// standard output, standard input on /dev/null and standard error captured
// apart. Each time "(YnAsc?) " appears and the terminal has been switched
// out of line mode, the next byte of `keys` is typed, after `before_key`
// (when given) has run with the number of keys typed so far and the child's
// process id. Should that make the child ask again, the key answers the
// question asked last. With `job_control`, the child runs in a foreground
// process group of its own below the session's leader, as a shell starts
// a job, so that SIGTSTP can stop it; the result is still the child's.
TerminalResult run_morvet_in_terminal(const std::filesystem::path& working_directory,
                                      const std::vector<std::string>& arguments, std::string_view keys,
                                      std::chrono::milliseconds timeout = default_timeout,
                                      const std::function<void(std::size_t keys_sent, int child)>& before_key = {},
                                      bool job_control = false);

// The start time of a process in clock ticks since boot, the second half of
// the owner the tool names its temporary files and journals by.
std::string start_time_of(int pid);

std::ostream& operator<<(std::ostream& out, const ProcessResult& result);
std::ostream& operator<<(std::ostream& out, const TerminalResult& result);

}  // namespace morvet::test_support
