#pragma once
// What a received message may carry of the clipboard: the texts and file pictures that a PC
// of the office ever sends. A message from a link holds up to the channel's 32 MiB, far more
// than any copy; what is larger than a PC sends is cut back as soon as it arrives, before the
// engine keeps it, hands it on or turns it into anything else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tndl/proto/wire/msg.hpp"

namespace tndl {

// The largest clipboard text a PC offers, in bytes; a larger copy stays on its own PC.
inline constexpr std::size_t kMaxClipTextBytes = 16'777'216;
// A picture of files is made at most 256 pixels wide and high, 4 bytes a pixel.
inline constexpr std::uint16_t kMaxFilePictureSide = 256;

// True when the picture is one a PC makes: each side at most kMaxFilePictureSide, and no
// more bytes than its pixels hold.
bool file_picture_in_bounds(const FilePicture& picture);

// Brings a message that arrived on a control link within those bounds: a picture of files
// that no PC makes is dropped (the files come without one), a shelf card whose text is too
// large is dropped. A clipboard offer whose text is too large is refused whole: the answer is
// then why, and the message must be dropped; none when the message may go on.
std::optional<std::string> bound_received(Msg& msg);

}  // namespace tndl
