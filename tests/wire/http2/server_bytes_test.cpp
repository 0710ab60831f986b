// The fuzzer's seeds, run in the ordinary build: every stream and the
// connection end whatever the server sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "server_bytes.h"

namespace sb::wire::http2::testing {
namespace {

TEST(ServerBytes, SeedsEndEveryStream) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(H2_SEEDS_DIR)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(b.empty());
    for (size_t step : {size_t(b[0]) + 1, size_t(1), size_t(4096)})
      EXPECT_TRUE(FeedServerBytes(b.data() + 1, b.size() - 1, step)) << e.path() << " step " << step;
    ++n;
  }
  EXPECT_GE(n, 8);
}

}  // namespace
}  // namespace sb::wire::http2::testing
