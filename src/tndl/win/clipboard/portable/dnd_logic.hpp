#pragma once
// The pieces of clipboard and file dragging that need no Windows: texts between UTF-16 and
// UTF-8, the DROPFILES block that carries a file list, the lines of the link between the app
// and its file-drag helper (one compact JSON message a line), the quoting of a command-line
// argument, the secret the helper proves itself with, and where the shell's work on the user's
// files runs.
//
// Paths travel as UTF-16 units, exactly as Windows gives them: a name may hold an unpaired
// surrogate, which no UTF-8 text can carry.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/proto/base/error.hpp"
#include "tndl/proto/os/socket.hpp"

namespace tndl::win {

// UTF-8 from UTF-16 units: a pair of surrogates gives one character, every unpaired surrogate
// gives U+FFFD (the unit after an unpaired high surrogate is decoded on its own). 0 units are
// copied like any other.
std::string string_from_wide(std::u16string_view units);
// UTF-8 from UTF-16 units; none when a surrogate is unpaired.
std::optional<std::string> utf8_from_units(std::u16string_view units);
// UTF-16 units from UTF-8 (invalid bytes become U+FFFD).
std::u16string units_from_utf8(std::string_view text);

// The DROPFILES block of a file list: the 20-byte header (list at offset 20, wide names) and
// each path's units with a 0 unit, then one more 0 unit.
Bytes dropfiles_block(std::span<const std::u16string> paths);
// The paths of a DROPFILES block; none when the block is shorter than its header or not wide.
std::optional<std::vector<std::u16string>> dropfiles_paths(std::span<const std::uint8_t> block);

// The messages of the link between the app and its file-drag helper.
namespace to_helper {
struct Catch {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Catch&, const Catch&) = default;
};
struct Lift {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::vector<std::u16string> paths;
  std::optional<FileThumb> thumb;
  // Which Lift this is; a Ready settles only the drag of the same number. 0: not numbered
  // (a Ready without a number settles the latest Lift).
  std::uint64_t drag = 0;
  friend bool operator==(const Lift&, const Lift&) = default;
};
struct Text {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Ready {
  bool ok = false;
  std::uint64_t drag = 0;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Cancel {
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
// Put these files in the Recycle Bin, all or none, and answer with the job's Recycled.
struct Recycle {
  std::uint64_t job = 0;
  std::vector<std::u16string> paths;
  friend bool operator==(const Recycle&, const Recycle&) = default;
};
// Make the picture of this file and answer with the job's Thumb.
struct MakeThumb {
  std::uint64_t job = 0;
  std::u16string path;
  friend bool operator==(const MakeThumb&, const MakeThumb&) = default;
};
}  // namespace to_helper
using ToHelper = std::variant<to_helper::Catch, to_helper::Lift, to_helper::Text, to_helper::Ready, to_helper::Cancel,
                              to_helper::Recycle, to_helper::MakeThumb>;

namespace from_helper {
struct Caught {
  std::vector<std::u16string> paths;
  friend bool operator==(const Caught&, const Caught&) = default;
};
struct Ended {
  bool dropped = false;
  bool moved = false;
  friend bool operator==(const Ended&, const Ended&) = default;
};
// The files of the Recycle job went to the Recycle Bin, or (with the reason) none of them did.
struct Recycled {
  std::uint64_t job = 0;
  std::optional<std::string> error;
  friend bool operator==(const Recycled&, const Recycled&) = default;
};
// The picture of the MakeThumb job's file, or none.
struct Thumb {
  std::uint64_t job = 0;
  std::optional<FileThumb> thumb;
  friend bool operator==(const Thumb&, const Thumb&) = default;
};
}  // namespace from_helper
using FromHelper = std::variant<from_helper::Caught, from_helper::Ended, from_helper::Recycled, from_helper::Thumb>;

// One message as its line, "\n" included; none when a path or text cannot be written as
// UTF-8 (an unpaired surrogate).
std::optional<std::string> helper_line(const ToHelper& message);
// The line of a message of the helper. A caught path that cannot be written is left out of the
// list and added to `left_out`, so the other files still cross; an error text's bytes that are
// not UTF-8 become U+FFFD.
std::string helper_line(const FromHelper& message, std::vector<std::u16string>* left_out = nullptr);

// A line (without its "\n") read as one message; the error names what was expected.
Result<ToHelper> parse_to_helper(std::string_view line);
Result<FromHelper> parse_from_helper(std::string_view line);

// Reads lines from a socket through an 8192-byte buffer. A line loses one trailing "\n" and
// one "\r" before it.
class LineReader {
 public:
  explicit LineReader(const Socket& socket) : socket_(socket) {}
  // The next line; none at the end of the stream. A line that is not UTF-8 is the error
  // "stream did not contain valid UTF-8". Bytes at the end without "\n" make a last line.
  Result<std::optional<std::string>> read_line();
  // The same for a line from a peer not yet proven: longer than `max_bytes` (its end not
  // counted) is an error, and the whole line must come by `deadline`, however slowly its
  // bytes trickle in. The receive timeout stays set to what was left of it.
  Result<std::optional<std::string>> read_line_by(std::size_t max_bytes, Deadline deadline);

 private:
  const Socket& socket_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(8192);
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;

  Result<std::optional<std::string>> read(std::size_t max_bytes, std::optional<Deadline> deadline);
};

// The helper's ready signal of the latest Lift. A Ready settles it only when it names that
// Lift (or names none), so a late Ready of an earlier drag cannot mark the next one ready.
class LatestLift {
 public:
  // A new pending signal for the Lift numbered `drag`; the earlier one can no longer be reached.
  DragReadyPtr lift(std::uint64_t drag);
  // Settles the latest signal when the Ready belongs to it; false when it was ignored.
  bool ready(const to_helper::Ready& ready);

 private:
  std::uint64_t drag_ = 0;
  DragReadyPtr signal_;
};

// One command-line argument between double quotation marks, with the backslashes before a
// quotation mark and at the end doubled, so the program's own parser reads it back unchanged.
std::string quote_argument(std::string_view arg);
// Every argument quoted, joined with single spaces.
std::string join_quoted_arguments(std::span<const std::string> args);

// The helper's secret: four random 32-bit numbers as 8 lower-case hexadecimal digits each.
std::string helper_secret(std::span<const std::uint32_t, 4> words);
// The first line of a helper, white space trimmed, compared with the secret in a time that
// does not depend on where they differ.
bool secret_line_matches(std::string_view line, std::string_view secret);

// Whether a path that the file-drag helper reports may be handed on as a caught file: a full
// path on a drive (C:\...) or a share (\\server\share...), no device namespace (\\?\ or
// \\.\), no control characters, at most 32767 units.
bool caught_path_acceptable(std::u16string_view path);

// The point the file catcher first nudges the cursor to: one pixel above, or below at y <= 0,
// so that moving back onto (x, y) makes the drag loop look at the window there.
Point catch_nudge_point(std::int32_t x, std::int32_t y);

// Where the shell's work on the user's files (the Recycle Bin after a move, the picture of a
// file) runs. The shell is not known to keep a thread's borrowed rights on the threads it uses
// itself, so that work runs only in a process whose own rights are the user's: this one when it
// is not elevated; else the file-drag helper, which runs with the user's rights; while no helper
// is linked, nowhere (the files stay, no picture).
enum class ShellWorkPlace : std::uint8_t { here, helper, nowhere };
ShellWorkPlace shell_work_place(bool elevated, bool helper_linked);

// Whether a picture has the shape of one the shell's picture of a file gives: 1 to 256 pixels
// each way, and four bytes for each pixel. A picture the helper reports is taken only so.
bool thumb_fits(const FileThumb& thumb);

}  // namespace tndl::win
