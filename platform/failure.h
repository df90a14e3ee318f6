// One shape for every failure below the driver: the unit's own code, the
// errno where the system gave one, and one function per unit that words it
// (the driver prints the words, prefixed with "error: ").
#pragma once

#include <string>

namespace morvet {

template <class Code>
struct Failure {
  Code code = Code::none;
  int error = 0;  // errno, where the system gave one
  explicit operator bool() const { return code != Code::none; }
};

namespace platform {

// What the file system refused. Readers that only take what a file holds
// report cannot_open for a failed open or read alike.
enum class FileError { none, cannot_open, not_regular, cannot_read, cannot_write };
using FileFailure = Failure<FileError>;

// The words every unit shares for a file it could not use, without "error: ".
std::string file_failure_message(const FileFailure& failure, const std::string& path);

}  // namespace platform
}  // namespace morvet
