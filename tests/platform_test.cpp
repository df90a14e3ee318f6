#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "platform/background_close.h"

namespace morvet::platform {
namespace {

// Every descriptor handed over gets closed, also beyond what the closing
// thread queues (the caller closes those itself): the read end of each pipe
// sees its write end go.
TEST(BackgroundClose, ClosesEveryDescriptorHandedOver) {
  constexpr int pipes = 200;
  std::vector<int> read_ends;
  for (int i = 0; i < pipes; ++i) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    read_ends.push_back(ends[0]);
    close_in_background(ends[1]);
  }
  for (const int fd : read_ends) {
    pollfd wait {fd, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 10000), 1) << "write end still open";
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace morvet::platform
