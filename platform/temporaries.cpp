#include "platform/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "platform/background_close.h"
#include "platform/safe_write.h"
#include "platform/termination.h"

namespace morvet::platform {
namespace {

constexpr std::string_view temporary_marker = ".morvet-";
constexpr std::string_view journal_prefix = ".morvet-publish-";
constexpr std::string_view journal_format = "morvet publish journal 1\n";
constexpr std::string_view journal_end = "end\n";
constexpr std::size_t random_length = 6;  // mkstemp's XXXXXX

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/<pid>/stat, after the command name in parentheses); empty when it
// is not running.
std::optional<std::string> start_time_of(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return std::nullopt;
}

// "<pid>.<start>": this process, told apart from any other that ever had
// its number.
const std::string& owner_token() {
  static const std::string token = [] {
    const std::string pid = std::to_string(::getpid());
    return pid + "." + start_time_of(pid).value_or("0");
  }();
  return token;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whose a temporary file or journal is, from the part of its name after
// `marker`: "<pid>.<start>-XXXXXX"; empty for any other name.
std::optional<std::pair<std::string, std::string>> owner_of(std::string_view name, std::string_view marker) {
  const std::size_t at = name.rfind(marker);
  if (name.size() < 2 || name.front() != '.' || at == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(at + marker.size());
  if (rest.size() < random_length + 1 || rest[rest.size() - random_length - 1] != '-') return std::nullopt;
  rest.remove_suffix(random_length + 1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || !all_digits(rest.substr(0, dot)) || !all_digits(rest.substr(dot + 1)))
    return std::nullopt;
  return std::pair(std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1)));
}

// Without /proc no run can be told from another: every file counts as in use.
bool owners_known() { return !owner_token().ends_with(".0"); }

bool running(const std::pair<std::string, std::string>& owner) {
  const std::optional<std::string> start = start_time_of(owner.first);
  return start && *start == owner.second;
}

std::mutex sweep_lock;
std::set<std::string> swept_folders;
std::string journal_folder;

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

std::string in_folder(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

struct JournalText {
  std::string name;
  std::vector<JournalEntry> entries;
  bool complete = false;
};

// A journal as written: its format line, the name, then each entry's three
// paths, every one ended by a zero byte, and "end" once it was all written.
std::optional<JournalText> read_journal(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || !text.starts_with(journal_format)) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t at = journal_format.size();
  for (std::size_t end = text.find('\0', at); end != std::string::npos; end = text.find('\0', at)) {
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.empty()) return std::nullopt;
  JournalText journal;
  journal.name = fields.front();
  journal.complete = text.substr(at) == journal_end && (fields.size() - 1) % 3 == 0;
  for (std::size_t i = 1; i + 2 < fields.size(); i += 3) journal.entries.push_back({fields[i], fields[i + 1], fields[i + 2]});
  return journal;
}

// The staged files every journal of the journal folder names, of running
// processes (being published) and of others (to be completed).
std::set<std::string> journaled_files() {
  std::set<std::string> files;
  if (journal_folder.empty()) return files;
  for (const std::string& name : names_in(journal_folder)) {
    if (!name.starts_with(journal_prefix)) continue;
    if (const std::optional<JournalText> journal = read_journal(in_folder(journal_folder, name)))
      for (const JournalEntry& entry : journal->entries) files.insert(entry.temp);
  }
  return files;
}

bool write_all(int fd, std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Opens `path` and hands the descriptor to `sync`.
bool sync_through(const std::string& path, int flags, int (*sync)(int), int& error) {
  const int fd = ::open(path.empty() ? "." : path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0 || sync(fd) != 0) {
    error = errno;
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

bool sync_folder(const std::string& folder, int& error) { return sync_through(folder, O_DIRECTORY, ::fsync, error); }

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The data and the names of the staged files on disk, and only theirs: a
// sync of the whole file system would wait for every other program's
// writing too. Most were synced on the closing thread as they were staged;
// the rest here, then each folder, whose names a journaling file system
// commits at the first and finds done at the others.
bool sync_staged(const std::vector<JournalEntry>& entries, int& error) {
  if (const int failed = wait_for_syncs(); failed != 0) {
    error = failed;
    return false;
  }
  std::set<std::string> folders;
  for (const JournalEntry& entry : entries) {
    if (!entry.synced && !sync_through(entry.temp, 0, ::fdatasync, error)) return false;
    folders.insert(folder_of(entry.temp));
    if (!entry.kept.empty()) folders.insert(folder_of(entry.kept));
  }
  for (const std::string& folder : folders)
    if (!sync_folder(folder, error)) return false;
  return true;
}

}  // namespace

std::string temporary_template(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Keeps the name below the usual 255-byte limit of one path component.
  if (base.size() > 200) base.resize(200);
  return folder + "." + base + std::string(temporary_marker) + owner_token() + "-XXXXXX";
}

void sweep_stale_temporaries(const std::string& folder) noexcept {
  try {
    const std::lock_guard lock(sweep_lock);
    if (!owners_known() || !swept_folders.insert(folder).second) return;
    std::optional<std::set<std::string>> journaled;
    for (const std::string& name : names_in(folder)) {
      if (name.starts_with(journal_prefix)) continue;
      const auto owner = owner_of(name, temporary_marker);
      if (!owner || running(*owner)) continue;
      const std::string path = in_folder(folder, name);
      if (!journaled) journaled = journaled_files();
      if (journaled->contains(path)) continue;
      ::unlink(path.c_str());
    }
  } catch (...) {
    // Without memory to look, the stale files stay for another run.
  }
}

void keep_journals_in(const std::string& folder) { journal_folder = folder; }

bool write_journal(const std::string& name, const std::vector<JournalEntry>& entries, Journal& journal, int& error) {
  if (journal_folder.empty()) return true;
  if (!sync_staged(entries, error)) return false;
  std::string text(journal_format);
  const auto field = [&text](const std::string& value) {
    text += value;
    text += '\0';
  };
  field(name);
  for (const JournalEntry& entry : entries) {
    field(entry.temp);
    field(entry.target);
    field(entry.kept);
  }
  text += journal_end;
  std::string path = in_folder(journal_folder, std::string(journal_prefix) + owner_token() + "-XXXXXX");
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    error = errno;
    return false;
  }
  const bool durable = write_all(fd, text, error) && (::fsync(fd) == 0 || (error = errno, false));
  ::close(fd);
  if (!durable || !sync_folder(journal_folder, error)) {
    ::unlink(path.c_str());
    return false;
  }
  journal.path = std::move(path);
  return true;
}

void remove_journal(Journal& journal) noexcept {
  if (journal.path.empty()) return;
  ::unlink(journal.path.c_str());
  journal.path.clear();
}

std::vector<InterruptedPublish> complete_interrupted_publishes() {
  std::vector<InterruptedPublish> done;
  if (journal_folder.empty() || !owners_known()) return done;
  // A signal must not cut the completion short either.
  const StopHold hold;
  for (const std::string& file : names_in(journal_folder)) {
    if (!file.starts_with(journal_prefix)) continue;
    const auto owner = owner_of(file, journal_prefix);
    if (!owner || running(*owner)) continue;
    const std::string path = in_folder(journal_folder, file);
    const std::optional<JournalText> journal = read_journal(path);
    InterruptedPublish result;
    if (journal) {
      result.name = journal->name;
      result.files = journal->entries.size();
      result.completed = journal->complete;
      std::size_t renamed = 0;
      for (const JournalEntry& entry : journal->entries) {
        struct stat status {};
        const bool staged = ::lstat(entry.temp.c_str(), &status) == 0;
        // Written whole before its renames began: they are finished. Cut
        // short while it was written: none began, and what it staged goes.
        if (staged && journal->complete) {
          if (::rename(entry.temp.c_str(), entry.target.c_str()) != 0 && !result.failure) {
            result.failure = {FileError::cannot_write, errno};
            result.failed = entry.target;
            continue;
          }
          ++renamed;
        } else if (staged) {
          ::unlink(entry.temp.c_str());
        }
        if (!entry.kept.empty()) ::unlink(entry.kept.c_str());
      }
      // Nothing left to finish: the run died after its last rename.
      if (journal->complete && renamed == 0 && !result.failure) result.files = 0;
    }
    if (!result.failure) ::unlink(path.c_str());
    if (result.files > 0 || result.failure) done.push_back(std::move(result));
  }
  return done;
}

}  // namespace morvet::platform
