#include "tndl/win/link/portable/pipe_frame.hpp"

#include <cstring>

namespace tndl::win {
namespace {

void frame_put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void frame_put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void frame_put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t frame_get_u32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

void frame_append_u32(Bytes& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  frame_put_u32(out.data() + at, v);
}

}  // namespace

bool AgentPictureRequest::size_in_range() const {
  return w >= 1 && w <= kAgentMaxPictureSide && h >= 1 && h <= kAgentMaxPictureSide;
}

bool agent_frame_length_ok(std::uint32_t length) { return length >= 1 && length <= kAgentMaxFrameLength; }

Result<AgentRequest> decode_agent_frame(std::span<const std::uint8_t> body) {
  if (body.empty() || body.size() > kAgentMaxFrameLength) return fail(ErrorKind::InvalidData, "bad frame");
  const auto payload = body.subspan(1);
  switch (body[0]) {
    case kAgentInputKind: {
      if (payload.empty() || payload.size() % kAgentRecordBytes != 0) {
        return fail(ErrorKind::InvalidData, "bad input records");
      }
      for (std::size_t at = 0; at < payload.size(); at += kAgentRecordBytes) {
        const std::uint32_t type = frame_get_u32(payload.data() + at);
        if (type > 1) return fail(ErrorKind::InvalidData, "bad input records");
      }
      return AgentRequest(AgentInputBatch{Bytes(payload.begin(), payload.end())});
    }
    case kAgentPictureKind: {
      if (payload.size() != 16) return fail(ErrorKind::InvalidData, "bad picture request");
      const std::uint8_t* p = payload.data();
      return AgentRequest(AgentPictureRequest{static_cast<std::int32_t>(frame_get_u32(p)), static_cast<std::int32_t>(frame_get_u32(p + 4)),
                                              static_cast<std::int32_t>(frame_get_u32(p + 8)),
                                              static_cast<std::int32_t>(frame_get_u32(p + 12))});
    }
    default:
      return fail(ErrorKind::InvalidData, "bad frame kind");
  }
}

std::array<std::uint8_t, kAgentRecordBytes> agent_record_bytes(const InputRecord& record) {
  std::array<std::uint8_t, kAgentRecordBytes> out{};
  std::uint8_t* p = out.data();
  frame_put_u32(p, static_cast<std::uint32_t>(record.type));
  if (record.type == InputRecord::Type::Mouse) {
    frame_put_u32(p + 8, static_cast<std::uint32_t>(record.dx));
    frame_put_u32(p + 12, static_cast<std::uint32_t>(record.dy));
    frame_put_u32(p + 16, record.mouse_data);
    frame_put_u32(p + 20, record.flags);
    frame_put_u64(p + 32, record.extra);
  } else {
    frame_put_u16(p + 8, record.vk);
    frame_put_u16(p + 10, record.scan);
    frame_put_u32(p + 12, record.flags);
    frame_put_u64(p + 24, record.extra);
  }
  return out;
}

Bytes agent_input_frame(std::span<const InputRecord> records) {
  if (records.empty()) return {};
  Bytes out;
  out.reserve(5 + records.size() * kAgentRecordBytes);
  frame_append_u32(out, static_cast<std::uint32_t>(1 + records.size() * kAgentRecordBytes));
  out.push_back(kAgentInputKind);
  for (const InputRecord& r : records) {
    const auto bytes = agent_record_bytes(r);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

Bytes agent_picture_frame(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  Bytes out;
  out.reserve(21);
  frame_append_u32(out, 17);
  out.push_back(kAgentPictureKind);
  for (std::int32_t v : {x, y, w, h}) frame_append_u32(out, static_cast<std::uint32_t>(v));
  return out;
}

Bytes agent_picture_reply(const AgentPictureRequest& request, const std::optional<Bytes>& picture) {
  const bool whole = request.size_in_range() && picture &&
                     picture->size() == std::size_t(request.w) * std::size_t(request.h) * 4;
  if (!whole) return Bytes(8, 0);
  Bytes out;
  out.reserve(8 + picture->size());
  frame_append_u32(out, static_cast<std::uint32_t>(request.w));
  frame_append_u32(out, static_cast<std::uint32_t>(request.h));
  out.insert(out.end(), picture->begin(), picture->end());
  return out;
}

Result<AgentRequest> read_agent_frame(AgentStream& stream) {
  std::array<std::uint8_t, 4> head{};
  if (auto st = stream.read_exact(head); !st) return fail(st.error());
  const std::uint32_t length = frame_get_u32(head.data());
  if (!agent_frame_length_ok(length)) return fail(ErrorKind::InvalidData, "bad frame");
  Bytes body(length);
  if (auto st = stream.read_exact(body); !st) return fail(st.error());
  return decode_agent_frame(body);
}

void serve_agent_connection(AgentStream& stream, AgentDesk& desk) {
  for (;;) {
    auto request = read_agent_frame(stream);
    if (!request) return;
    if (auto* batch = std::get_if<AgentInputBatch>(&*request)) {
      desk.play(std::move(*batch));
      continue;
    }
    const auto& ask = std::get<AgentPictureRequest>(*request);
    std::optional<Bytes> picture;
    if (ask.size_in_range()) picture = desk.picture(ask);
    const Bytes reply = agent_picture_reply(ask, picture);
    if (!stream.write_all(reply)) return;
  }
}

Result<std::optional<Bytes>> read_agent_picture_reply(AgentStream& stream, std::int32_t w, std::int32_t h) {
  std::array<std::uint8_t, 8> head{};
  if (auto st = stream.read_exact(head); !st) return fail(st.error());
  const std::uint32_t got_w = frame_get_u32(head.data());
  const std::uint32_t got_h = frame_get_u32(head.data() + 4);
  const AgentPictureRequest asked{0, 0, w, h};
  if (!asked.size_in_range() || got_w != static_cast<std::uint32_t>(w) || got_h != static_cast<std::uint32_t>(h)) {
    return std::optional<Bytes>();
  }
  Bytes picture(std::size_t(w) * std::size_t(h) * 4);
  if (auto st = stream.read_exact(picture); !st) return fail(st.error());
  return std::optional<Bytes>(std::move(picture));
}

}  // namespace tndl::win
