// The agent pipe's frames: what the agent plays, answers and refuses, and how the app reads
// the answers. Runs natively and under Wine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/link/portable/pipe_frame.hpp"

namespace tndl::win {
namespace {

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A frame with the given length field and body (the length need not match the body).
Bytes frame(std::uint32_t length, const Bytes& body) {
  Bytes out;
  put_u32(out, length);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes record_of_type(std::uint32_t type) {
  Bytes r(kAgentRecordBytes, 0);
  for (int i = 0; i < 4; ++i) r[i] = static_cast<std::uint8_t>(type >> (8 * i));
  r[8] = 0x41;  // something in the record besides its type
  return r;
}

Bytes input_body(const std::vector<std::uint32_t>& types) {
  Bytes body{kAgentInputKind};
  for (std::uint32_t t : types) {
    const Bytes r = record_of_type(t);
    body.insert(body.end(), r.begin(), r.end());
  }
  return body;
}

Bytes picture_body(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  Bytes body{kAgentPictureKind};
  for (std::int32_t v : {x, y, w, h}) put_u32(body, static_cast<std::uint32_t>(v));
  return body;
}

Bytes framed(const Bytes& body) { return frame(static_cast<std::uint32_t>(body.size()), body); }

// The app's end of a connection: the bytes it sent, read by the agent; what the agent wrote.
class ScriptedStream final : public AgentStream {
 public:
  explicit ScriptedStream(Bytes input) : input_(std::move(input)) {}
  Status read_exact(std::span<std::uint8_t> out) override {
    if (input_.size() - at_ < out.size()) {
      at_ = input_.size();
      return fail(ErrorKind::UnexpectedEof, "the pipe has ended");
    }
    std::memcpy(out.data(), input_.data() + at_, out.size());
    at_ += out.size();
    return {};
  }
  Status write_all(std::span<const std::uint8_t> bytes) override {
    if (refuse_writes) return fail(ErrorKind::BrokenPipe, "the pipe has been ended");
    written.insert(written.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::size_t unread() const { return input_.size() - at_; }
  Bytes written;
  bool refuse_writes = false;

 private:
  Bytes input_;
  std::size_t at_ = 0;
};

// Records what the connection asked of the desk; pictures are a pattern with alpha 255.
class RecordingDesk final : public AgentDesk {
 public:
  void play(AgentInputBatch batch) override { played.push_back(std::move(batch)); }
  std::optional<Bytes> picture(const AgentPictureRequest& r) override {
    asked.push_back(r);
    if (no_picture) return std::nullopt;
    Bytes px(std::size_t(r.w) * std::size_t(r.h) * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(i);
    return px;
  }
  std::vector<AgentInputBatch> played;
  std::vector<AgentPictureRequest> asked;
  bool no_picture = false;
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AgentFrameTest, MalformedFramesEndTheConnectionWithoutReplyOrPlay) {
  // Each bad frame comes after a good input frame and before a good picture request: the
  // first is played, nothing after the bad one is read or answered.
  std::vector<std::uint32_t> three = {0, 1, 2};
  Bytes bad_third_record = input_body(three);
  Bytes short_picture = picture_body(0, 0, 1, 1);
  short_picture.pop_back();
  Bytes too_long(kAgentMaxFrameLength + 1, 0);
  too_long[0] = kAgentInputKind;
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"length 0", frame(0, {})},
      {"length 163,842", frame(kAgentMaxFrameLength + 1, too_long)},
      {"input kind byte only", framed({kAgentInputKind})},
      {"input payload not whole records", framed(concat({input_body({0}), Bytes{0}}))},
      {"third record of type 2", framed(bad_third_record)},
      {"record of type 0xFFFFFFFF", framed(input_body({0xFFFFFFFFu}))},
      {"picture request of 15 bytes", framed(short_picture)},
      {"picture request of 17 bytes (L = 18)", framed(concat({picture_body(0, 0, 1, 1), Bytes{0}}))},
      {"kind 0", framed({0, 1, 2, 3})},
      {"kind 3", framed({3})},
      {"length beyond the bytes sent", frame(50, input_body({0}))},
  };
  for (const Case& c : cases) {
    ScriptedStream stream(concat({framed(input_body({1})), c.bytes, framed(picture_body(0, 0, 1, 1))}));
    RecordingDesk desk;
    serve_agent_connection(stream, desk);
    EXPECT_EQ(desk.played.size(), 1u) << c.what;
    EXPECT_TRUE(desk.asked.empty()) << c.what;
    EXPECT_TRUE(stream.written.empty()) << c.what;
  }
}

TEST(AgentFrameTest, TheLargestBatchIsPlayedWhole) {
  std::vector<std::uint32_t> types(kAgentMaxRecords);
  for (std::size_t i = 0; i < types.size(); ++i) types[i] = static_cast<std::uint32_t>(i % 2);
  const Bytes body = input_body(types);
  ASSERT_EQ(body.size(), 163'841u);
  ScriptedStream stream(framed(body));
  RecordingDesk desk;
  serve_agent_connection(stream, desk);
  ASSERT_EQ(desk.played.size(), 1u);
  EXPECT_EQ(desk.played[0].count(), 4096u);
  EXPECT_TRUE(std::equal(desk.played[0].records.begin(), desk.played[0].records.end(), body.begin() + 1));
}

TEST(AgentFrameTest, PictureRequestsAreAnsweredAndTheConnectionGoesOn) {
  struct Case {
    const char* what;
    AgentPictureRequest request;
    bool asked;        // the desk is asked for it
    std::size_t reply; // bytes of the reply
  };
  const Case cases[] = {
      {"1 x 1", {-5, -7, 1, 1}, true, 12},
      {"3 x 2 at negative coordinates", {-1920, -100, 3, 2}, true, 8 + 24},
      {"w 16,385", {0, 0, 16385, 1}, false, 8},
      {"h 16,385", {0, 0, 1, 16385}, false, 8},
      {"w 0", {0, 0, 0, 5}, false, 8},
      {"h negative", {0, 0, 5, -1}, false, 8},
  };
  for (const Case& c : cases) {
    const auto& r = c.request;
    // The request, then a 1 x 1 request that must still be served on the same connection.
    ScriptedStream stream(concat({framed(picture_body(r.x, r.y, r.w, r.h)), framed(picture_body(0, 0, 1, 1))}));
    RecordingDesk desk;
    serve_agent_connection(stream, desk);
    ASSERT_EQ(desk.asked.size(), c.asked ? 2u : 1u) << c.what;
    if (c.asked) {
      EXPECT_EQ(desk.asked[0], r) << c.what;
    }
    ASSERT_EQ(stream.written.size(), c.reply + 12) << c.what;
    if (!c.asked) {
      EXPECT_EQ(Bytes(stream.written.begin(), stream.written.begin() + 8), Bytes(8, 0)) << c.what;
    } else {
      std::uint32_t w = 0;
      std::uint32_t h = 0;
      std::memcpy(&w, stream.written.data(), 4);
      std::memcpy(&h, stream.written.data() + 4, 4);
      EXPECT_EQ(w, static_cast<std::uint32_t>(r.w)) << c.what;
      EXPECT_EQ(h, static_cast<std::uint32_t>(r.h)) << c.what;
    }
    // The second answer: 1, 1 and one pixel with alpha 255.
    const Bytes last(stream.written.end() - 12, stream.written.end());
    EXPECT_EQ(last, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 255})) << c.what;
  }
}

TEST(AgentFrameTest, NoPictureIsTheEmptyAnswerAndAFailedWriteEndsTheConnection) {
  ScriptedStream stream(concat({framed(picture_body(0, 0, 2, 2)), framed(picture_body(0, 0, 2, 2))}));
  RecordingDesk desk;
  desk.no_picture = true;
  serve_agent_connection(stream, desk);
  EXPECT_EQ(stream.written, Bytes(16, 0));

  ScriptedStream broken(concat({framed(picture_body(0, 0, 1, 1)), framed(input_body({0}))}));
  broken.refuse_writes = true;
  RecordingDesk after;
  serve_agent_connection(broken, after);
  EXPECT_TRUE(after.played.empty());
  EXPECT_GT(broken.unread(), 0u);
}

TEST(AgentFrameTest, TheAppsFramesAreWhatTheAgentReads) {
  InputRecord key;
  key.type = InputRecord::Type::Keyboard;
  key.vk = 0x41;
  key.scan = 0x1E;
  key.flags = input_flag::kKeyScanCode | input_flag::kKeyUp;
  key.extra = kInjectTag;
  InputRecord move;
  move.type = InputRecord::Type::Mouse;
  move.dx = -2;
  move.dy = 65535;
  move.mouse_data = 120;
  move.flags = input_flag::kMove | input_flag::kAbsolute;
  move.extra = kInjectTag;
  const InputRecord records[] = {key, move};

  const Bytes f = agent_input_frame(records);
  ASSERT_EQ(f.size(), 4u + 81u);
  ScriptedStream stream(f);
  auto request = read_agent_frame(stream);
  ASSERT_TRUE(request.has_value());
  const auto* batch = std::get_if<AgentInputBatch>(&*request);
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->count(), 2u);
  // The 64-bit INPUT layout, byte for byte.
  const Bytes expected_key = {1, 0, 0, 0, 0, 0, 0, 0, 0x41, 0, 0x1E, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0x4C, 0x44, 0x4E, 0x54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes expected_move = {0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 120, 0, 0, 0,
                               0x01, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4C, 0x44, 0x4E, 0x54, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(batch->records.begin(), batch->records.begin() + 40), expected_key);
  EXPECT_EQ(Bytes(batch->records.begin() + 40, batch->records.end()), expected_move);
  EXPECT_TRUE(agent_input_frame({}).empty());

  ScriptedStream ask(agent_picture_frame(-1920, -8, 1920, 1080));
  auto picture = read_agent_frame(ask);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(std::get<AgentPictureRequest>(*picture), (AgentPictureRequest{-1920, -8, 1920, 1080}));
}

TEST(AgentFrameTest, TheAppReadsPicturesOnlyOfTheSizeItAskedFor) {
  const AgentPictureRequest two_by_one{0, 0, 2, 1};
  const Bytes pixels = {1, 2, 3, 255, 4, 5, 6, 255};
  {
    // A picture, then the empty answer, then another picture: all in step.
    ScriptedStream stream(concat({agent_picture_reply(two_by_one, pixels), agent_picture_reply(two_by_one, std::nullopt),
                                  agent_picture_reply(two_by_one, pixels)}));
    auto first = read_agent_picture_reply(stream, 2, 1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, std::optional<Bytes>(pixels));
    auto none = read_agent_picture_reply(stream, 2, 1);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    auto again = read_agent_picture_reply(stream, 2, 1);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, std::optional<Bytes>(pixels));
    EXPECT_EQ(stream.unread(), 0u);
  }
  {
    // A picture of the wrong size is never produced: the agent answers it as no picture.
    EXPECT_EQ(agent_picture_reply(two_by_one, Bytes{1, 2, 3, 255}), Bytes(8, 0));
  }
  {
    // The connection ends inside the picture: an error, the link is then lost.
    Bytes cut = agent_picture_reply(two_by_one, pixels);
    cut.pop_back();
    ScriptedStream stream(cut);
    EXPECT_FALSE(read_agent_picture_reply(stream, 2, 1).has_value());
  }
}

}  // namespace
}  // namespace tndl::win
