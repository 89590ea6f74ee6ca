#pragma once
// The bytes on the agent's pipe. The app writes frames: a 4-byte little-endian length L (the
// bytes that follow), a kind byte and a payload. Kind 1 carries input records, each the
// 40-byte INPUT structure of 64-bit Windows, for the agent to play as one batch; kind 2 asks
// for a picture of a rectangle of the virtual desktop. The only bytes the agent ever writes
// are the answer to a picture request: width and height (0 and 0 for no picture) and, when
// there is a picture, width × height BGRA pixels.
//
// The agent reads a connection frame by frame and ends it at the first malformed frame,
// without a reply; a picture request of a size out of range is not malformed: it gets the
// empty answer, and the connection goes on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "tndl/proto/base/error.hpp"
#include "tndl/proto/wire/wire.hpp"
#include "tndl/win/input/portable/input_records.hpp"

namespace tndl::win {

inline constexpr std::size_t kAgentRecordBytes = 40;
inline constexpr std::size_t kAgentMaxRecords = 4096;
inline constexpr std::uint32_t kAgentMaxFrameLength = 1 + kAgentMaxRecords * kAgentRecordBytes;  // 163,841
inline constexpr std::int32_t kAgentMaxPictureSide = 16384;
inline constexpr std::uint8_t kAgentInputKind = 1;
inline constexpr std::uint8_t kAgentPictureKind = 2;

// Records to play: n × 40 bytes, n from 1, each of type 0 (mouse) or 1 (keyboard).
struct AgentInputBatch {
  Bytes records;
  std::size_t count() const { return records.size() / kAgentRecordBytes; }
  friend bool operator==(const AgentInputBatch&, const AgentInputBatch&) = default;
};

// A rectangle of the virtual desktop whose picture the app wants.
struct AgentPictureRequest {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  // Whether both sides are 1 to 16,384; any other size is answered with no picture.
  bool size_in_range() const;
  friend bool operator==(const AgentPictureRequest&, const AgentPictureRequest&) = default;
};

using AgentRequest = std::variant<AgentInputBatch, AgentPictureRequest>;

// Whether a frame of this length may follow (1 to 163,841).
bool agent_frame_length_ok(std::uint32_t length);

// The request in the L bytes after the length (kind and payload); an error for a malformed
// frame: an unknown kind, no records, a payload that is not whole records, a record of
// another type than mouse or keyboard, a picture request that is not 16 bytes.
Result<AgentRequest> decode_agent_frame(std::span<const std::uint8_t> body);

// One record in the 64-bit INPUT layout: type at 0; for a mouse record dx, dy, mouseData,
// dwFlags, time and dwExtraInfo at 8, 12, 16, 20, 24 and 32; for a keyboard record wVk, wScan,
// dwFlags, time and dwExtraInfo at 8, 10, 12, 16 and 24; every other byte 0.
std::array<std::uint8_t, kAgentRecordBytes> agent_record_bytes(const InputRecord& record);

// The frame of kind 1 for 1 to 4096 records (an empty span gives an empty frame).
Bytes agent_input_frame(std::span<const InputRecord> records);
// The frame of kind 2 for the rectangle.
Bytes agent_picture_frame(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

// The agent's answer: w, h and the pixels, or 8 zero bytes when there is no picture (or the
// picture is not w × h × 4 bytes).
Bytes agent_picture_reply(const AgentPictureRequest& request, const std::optional<Bytes>& picture);

// One end of a pipe connection, read and written whole: an error when the connection ends
// or fails before all bytes went through.
class AgentStream {
 public:
  virtual ~AgentStream() = default;
  virtual Status read_exact(std::span<std::uint8_t> out) = 0;
  virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
};

// What the agent does with the requests of a connection.
class AgentDesk {
 public:
  virtual ~AgentDesk() = default;
  // Plays the batch whole; does not wait for it.
  virtual void play(AgentInputBatch batch) = 0;
  // The picture of the rectangle (size already in range): w × h × 4 bytes, or none.
  virtual std::optional<Bytes> picture(const AgentPictureRequest& request) = 0;
};

// Reads one frame: an error ("bad frame" for a length out of range) ends the connection.
Result<AgentRequest> read_agent_frame(AgentStream& stream);

// Serves a connection until it ends: input batches to the desk, picture requests answered.
// Returns at the first malformed frame or failed read or write; nothing is logged.
void serve_agent_connection(AgentStream& stream, AgentDesk& desk);

// The app's reading of the answer to a request for w × h: the picture when the answer's size
// is w × h; none, with the connection still in step, when it is another size (no picture
// bytes follow then); an error when the connection fails.
Result<std::optional<Bytes>> read_agent_picture_reply(AgentStream& stream, std::int32_t w, std::int32_t h);

}  // namespace tndl::win
