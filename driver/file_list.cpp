#include "driver/file_list.h"

#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace morvet {
namespace {

// Control characters, the space and every byte with the top bit set.
bool is_padding(char c) { return static_cast<signed char>(c) <= 32; }

// Consumes the LF of a CR LF pair; any other byte belongs to the next line.
void finish_carriage_return(std::FILE* stream) {
  const int next = std::getc(stream);
  if (next != EOF && next != '\n') std::ungetc(next, stream);
}

// A NUL ends an entry like a line break, so that "find -print0" output can
// be piped in as it is.
bool ends_line_alone(int c) { return c == '\n' || c == '\0'; }

// Skips the rest of an overlong line, line end included.
void skip_rest_of_line(std::FILE* stream, bool& at_end) {
  for (;;) {
    const int c = std::getc(stream);
    if (c == EOF) {
      at_end = true;
      return;
    }
    if (ends_line_alone(c)) return;
    if (c == '\r') {
      finish_carriage_return(stream);
      return;
    }
  }
}

std::string entry_from_line(const std::array<char, list_line_capacity>& buffer, int stored) {
  auto end = static_cast<std::size_t>(stored);
  while (end > 0 && is_padding(buffer[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && is_padding(buffer[begin])) ++begin;
  std::string entry(buffer.data() + begin, end - begin);
  for (char& c : entry)
    if (c == '\\') c = '/';
  return entry;
}

// The list file opened for reading, or null after printing why it cannot be.
std::FILE* open_list_file(const std::string& list_path) {
  const std::optional<std::string> path = platform::absolute_path(list_path, list_line_capacity - 1);
  if (!path) {
    std::printf("error: can't find path %s\n", list_path.c_str());
    return nullptr;
  }
  // A folder opens as a stream here but reads as nothing; it is no list.
  std::error_code error;
  std::FILE* stream = std::filesystem::is_directory(*path, error) ? nullptr : std::fopen(path->c_str(), "rb");
  if (stream == nullptr) std::printf("error: can't open file %s\n", list_path.c_str());
  return stream;
}

}  // namespace

int read_list_line(std::FILE* stream, std::array<char, list_line_capacity>& buffer) {
  std::size_t stored = 0;
  bool at_end = false;
  bool line_ended = false;
  while (!line_ended) {
    const int c = std::getc(stream);
    if (c == EOF) {
      at_end = true;
      break;
    }
    if (c == '\r') {
      finish_carriage_return(stream);
      line_ended = true;
    } else if (ends_line_alone(c)) {
      line_ended = true;
    } else if (stored == list_line_capacity - 1) {
      break;
    } else {
      buffer[stored++] = static_cast<char>(c);
    }
  }
  buffer[stored] = '\0';
  if (!line_ended && !at_end) skip_rest_of_line(stream, at_end);
  if (at_end && stored == 0) return -1;
  return static_cast<int>(stored);
}

bool read_file_lists(const RunSettings& settings, FileSet& files) {
  bool standard_input_read = false;
  for (const FileList& list : settings.lists) {
    std::FILE* stream = stdin;
    if (list.source == ListSource::file) {
      stream = open_list_file(list.path);
      if (stream == nullptr) return false;
    } else if (standard_input_read) {
      continue;  // closed after its first reading
    } else {
      standard_input_read = true;
    }
    read_list_entries(stream, files);
    std::fclose(stream);
  }
  return true;
}

void read_list_entries(std::FILE* stream, FileSet& files) {
  std::array<char, list_line_capacity> buffer {};
  for (int stored; (stored = read_list_line(stream, buffer)) != -1;) {
    std::string entry = entry_from_line(buffer, stored);
    if (!entry.empty()) files.push_back(std::move(entry));
  }
}

void report_file_set(const RunSettings& settings, const FileSet& files) {
  if (!settings.lists.empty()) {
    if (settings.verbosity >= 2)
      for (const std::string& entry : files) std::printf("read '%s'\n", entry.c_str());
    if (settings.verbosity >= 1) std::printf("Using file list with %d files\n", static_cast<int>(files.size()));
  }
  if (settings.verbosity >= 1 && (settings.include_pattern || settings.exclude_pattern)) {
    std::printf("Filtering with ");
    if (settings.include_pattern) std::printf("include regex '%s' ", settings.include_pattern->c_str());
    if (settings.exclude_pattern) std::printf("exclude regex '%s' ", settings.exclude_pattern->c_str());
    std::printf("\n");
  }
}

std::vector<bool> select_entries(const CommandLine& line, bool& failed) {
  std::vector<bool> selected;
  selected.reserve(line.files.size());
  for (const std::string& entry : line.files) {
    bool keep = false;
    try {
      keep = !line.include_filter || std::regex_search(entry, *line.include_filter);
      if (keep && line.exclude_filter) keep = !std::regex_search(entry, *line.exclude_filter);
    } catch (const std::regex_error& error) {
      // A pathological expression can give up on one entry; that entry is not converted.
      std::printf("error: filtering '%s' failed: ", entry.c_str());
      print_regex_error(regex_error_code(error.code()));
      failed = true;
      keep = false;
    }
    selected.push_back(keep);
  }
  return selected;
}

}  // namespace morvet
