// "morvet --version": the program's version and the libpng it runs with.
#pragma once

namespace morvet {

// True only for a command line that is exactly "morvet --version". Anywhere
// else the argument keeps its old meaning (a planet root, or an unknown
// option '-'), so no command line that worked before changes.
bool is_version_request(int argc, const char* const* argv);

// "morvet 0.1.0 (libpng 1.6.39)" on standard output.
void print_version();

}  // namespace morvet
