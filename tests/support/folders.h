// Temporary folders and listings of what is in them, for every test that
// writes files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvet::test_support {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes. The path is canonical, because the tool reports paths
// made from the physical current directory.
class TemporaryFolder {
 public:
  TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder();
  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in the folder.
  std::string file(std::string_view name) const;
  // Writes `bytes` to `name` in the folder; its path.
  std::string put(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// The whole of a file as bytes in a string; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The names in `folder`, hidden ones included, sorted; not recursive.
std::vector<std::string> names_in(const std::filesystem::path& folder);

enum class Below {
  regular_files,     // only regular files
  all_but_folders,   // files, links and whatever else is not a folder
};

// The entries below `folder` of the kind asked for, relative to it, sorted.
std::vector<std::string> paths_below(const std::filesystem::path& folder, Below kind);

// Everything under `folder`, hidden names included, one line each: folders,
// links with their targets, and files with their size and a digest of their
// bytes, so that any write, rename or new file shows.
std::vector<std::string> folder_snapshot(const std::filesystem::path& folder);

// A small tmpfs over a folder for as long as it lives, so that a write can
// run out of room. Only root may mount; elsewhere mounted() is false.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::filesystem::path folder, const char* size = "64k");
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem();
  bool mounted() const { return mounted_; }

  // Takes all room but `room` bytes (a multiple of the page size) with a file
  // that is no output and no temporary file of the tool.
  void leave_room(std::uintmax_t room) const;

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace morvet::test_support
