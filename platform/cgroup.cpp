#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace morvet::platform {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0; begin <= text.size();) {
    const std::size_t end = std::min(text.find(separator, begin), text.size());
    parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

// The mount table writes a space, tab, newline or backslash in a path as
// an octal escape (\040).
std::string unescaped(std::string_view field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i >= 4) {
      int value = 0;
      if (std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8).ptr == field.data() + i + 4) {
        path += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    path += field[i];
  }
  return path;
}

// A cgroup file system: where its root is mounted, and which part of the
// hierarchy that root is.
struct CgroupMount {
  std::string root;
  std::string mount_point;
};

// The first mount of cgroup v2 (`memory` empty) or of the v1 hierarchy that
// holds the memory controller.
std::optional<CgroupMount> find_mount(std::string_view mountinfo, bool version_2) {
  for (const std::string_view line : split(mountinfo, '\n')) {
    const std::vector<std::string_view> fields = split(line, ' ');
    // id parent device root mount-point options [optional...] - type source super-options
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    if (version_2 ? type != "cgroup2" : type != "cgroup") continue;
    if (!version_2) {
      const std::vector<std::string_view> options = split(dash[3], ',');
      if (std::find(options.begin(), options.end(), "memory") == options.end()) continue;
    }
    return CgroupMount {unescaped(fields[3]), unescaped(fields[4])};
  }
  return std::nullopt;
}

// The process's cgroup in that hierarchy: the "0::<path>" line of v2, the
// line whose controllers include memory in v1.
std::optional<std::string> find_cgroup(std::string_view cgroups, bool version_2) {
  for (const std::string_view line : split(cgroups, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::vector<std::string_view> names = split(controllers, ',');
    const bool wanted = version_2 ? line.substr(0, first) == "0" && controllers.empty()
                                  : std::find(names.begin(), names.end(), "memory") != names.end();
    if (wanted) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

// The number a limit file holds; 0 for "max", for anything else, and where
// the file is missing (a cgroup without the controller).
std::uint64_t limit_in(const std::string& path) {
  const FileBytes file = read_file(path, 64);
  std::uint64_t value = 0;
  const char* begin = reinterpret_cast<const char*>(file.bytes.data());
  const char* end = begin + file.bytes.size();
  if (file.failure || std::from_chars(begin, end, value).ptr == begin) return 0;
  return value;
}

// The smallest limit from the process's cgroup up to the root of the mount.
std::uint64_t hierarchy_limit(std::string_view mountinfo, std::string_view cgroups, bool version_2) {
  const std::optional<CgroupMount> mount = find_mount(mountinfo, version_2);
  const std::optional<std::string> cgroup = find_cgroup(cgroups, version_2);
  if (!mount || !cgroup) return 0;
  // A mount of part of the hierarchy (a container's) sees the cgroups below
  // its root only; one inside a cgroup namespace lists paths from its root.
  std::string below = *cgroup;
  if (mount->root != "/") {
    if (below.compare(0, mount->root.size(), mount->root) != 0) return 0;
    below.erase(0, mount->root.size());
  }
  const std::string file = version_2 ? "memory.max" : "memory.limit_in_bytes";
  std::uint64_t lowest = 0;
  for (std::string folder = mount->mount_point + below;;) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (const std::uint64_t limit = limit_in(folder + "/" + file); limit > 0)
      lowest = lowest == 0 ? limit : std::min(lowest, limit);
    if (folder.size() <= mount->mount_point.size()) break;
    folder.erase(folder.rfind('/'));
  }
  return lowest;
}

}  // namespace

std::uint64_t cgroup_memory_limit(std::string_view mountinfo, std::string_view cgroups) {
  // Both, for the hybrid layout: v2 mounted without the memory controller,
  // which then lives in v1.
  const std::uint64_t v2 = hierarchy_limit(mountinfo, cgroups, true);
  const std::uint64_t v1 = hierarchy_limit(mountinfo, cgroups, false);
  return v2 == 0 ? v1 : v1 == 0 ? v2 : std::min(v1, v2);
}

}  // namespace morvet::platform
