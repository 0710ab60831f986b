// Runs one client connection against arbitrary server bytes (for the fuzzer
// and its seed test): the connection sends its preface and two requests,
// the bytes arrive in pieces of `step`, then the server's side closes. Every
// stream must end (with a body or an error) and the connection must end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sb::wire::http2::testing {

// Returns false when something did not end (a hang the fuzzer should see).
bool FeedServerBytes(const uint8_t* data, size_t size, size_t step);

}  // namespace sb::wire::http2::testing
