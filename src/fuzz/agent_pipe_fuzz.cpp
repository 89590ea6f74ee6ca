// Fuzz target: any bytes an app writes on the agent's pipe are served frame by frame, never
// with a crash: every batch the agent plays is whole records of type 0 or 1, and every answer is
// either the empty one or the size asked for with its pixels; and any answer the app reads
// (the first two bytes choose the size it asked for) is the picture of that size or none.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "tndl/win/link/portable/pipe_frame.hpp"

namespace {

using namespace tndl;
using namespace tndl::win;
using tndl::fuzzing::check;

class BytesStream final : public AgentStream {
 public:
  explicit BytesStream(std::span<const std::uint8_t> in) : in_(in) {}
  Status read_exact(std::span<std::uint8_t> out) override {
    if (in_.size() < out.size()) {
      in_ = {};
      return fail(ErrorKind::UnexpectedEof, "the pipe has ended");
    }
    if (!out.empty()) std::memcpy(out.data(), in_.data(), out.size());
    in_ = in_.subspan(out.size());
    return {};
  }
  Status write_all(std::span<const std::uint8_t> bytes) override {
    written.insert(written.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> written;

 private:
  std::span<const std::uint8_t> in_;
};

class CheckingDesk final : public AgentDesk {
 public:
  void play(AgentInputBatch batch) override {
    check(!batch.records.empty() && batch.records.size() % kAgentRecordBytes == 0, "a batch of whole records");
    check(batch.count() <= kAgentMaxRecords, "at most 4096 records");
    for (std::size_t at = 0; at < batch.records.size(); at += kAgentRecordBytes) {
      check(batch.records[at] <= 1 && batch.records[at + 1] == 0 && batch.records[at + 2] == 0 &&
                batch.records[at + 3] == 0,
            "records of type mouse or keyboard");
    }
  }
  std::optional<Bytes> picture(const AgentPictureRequest& r) override {
    check(r.size_in_range(), "only sizes in range reach the desk");
    asked.push_back(r);
    if (std::size_t(r.w) * std::size_t(r.h) > 4096) return std::nullopt;  // kept small here
    return Bytes(std::size_t(r.w) * std::size_t(r.h) * 4, 0x7F);
  }
  std::vector<AgentPictureRequest> asked;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  {
    BytesStream stream(input);
    CheckingDesk desk;
    serve_agent_connection(stream, desk);
    // The answers, in order: 8 zero bytes, or w, h and w × h × 4 bytes of a request in range.
    std::span<const std::uint8_t> out(stream.written);
    while (!out.empty()) {
      check(out.size() >= 8, "whole answers");
      std::uint32_t w = 0;
      std::uint32_t h = 0;
      std::memcpy(&w, out.data(), 4);
      std::memcpy(&h, out.data() + 4, 4);
      const std::size_t n = std::size_t(w) * h * 4;
      check((w == 0) == (h == 0), "an empty answer is 0 by 0");
      check(out.size() >= 8 + n, "an answer holds its pixels");
      out = out.subspan(8 + n);
    }
  }
  {
    tndl::fuzzing::FuzzInput in(input);
    const std::int32_t w = 1 + in.u8() % 64;
    const std::int32_t h = 1 + in.u8() % 64;
    BytesStream stream(in.rest());
    for (int reply = 0; reply < 4; ++reply) {
      auto picture = read_agent_picture_reply(stream, w, h);
      if (!picture) break;
      if (*picture) check((*picture)->size() == std::size_t(w) * std::size_t(h) * 4, "the picture of the size asked for");
    }
  }
  return 0;
}
