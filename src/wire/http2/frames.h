// A small frame reader (no I/O) for one direction of an HTTP/2 connection:
// splits bytes into frames and describes what a browser-shape check looks
// at (SETTINGS, WINDOW_UPDATE, HEADERS flags and priority fields, header
// order). Used by the shape checks and the parser fuzzer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "wire/http2/client.h"

namespace sb::wire::http2 {

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::vector<uint8_t> payload;
};

// Splits a byte stream (after an optional 24-byte client preface) into whole
// frames; an incomplete trailing frame is left out. Fails on a bad preface.
Result<std::vector<Frame>> SplitFrames(std::span<const uint8_t> bytes, bool clientPreface);

// One line per frame, in order, of the fields the shape checks compare:
//   SETTINGS 1=65536 2=0 4=6291456 6=262144
//   WINDOW_UPDATE stream=0 increment=15663105
//   HEADERS stream=1 flags=0x25 exclusive=1 dependency=0 weight=256
//   FIELDS :method :authority :scheme :path user-agent ...
// Header blocks are decoded (HPACK, one decoder per direction, tables kept
// across frames); DATA, PING and the rest print their type and length.
// When `blocks` is given, every decoded header block is added to it.
Result<std::vector<std::string>> DescribeFrames(const std::vector<Frame>& frames,
                                                std::vector<std::vector<Header>>* blocks = nullptr);

}  // namespace sb::wire::http2
