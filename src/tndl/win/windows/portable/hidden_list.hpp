#pragma once
// The lines of the list of windows hidden on this PC while they are shown on another PC
// ("hidden-windows.txt"), so that a later run can show windows that a crashed or killed run
// left hidden.
//
// A line is six decimal numbers separated by single spaces: the window handle, its extended
// style before it was hidden, 1 when it was layered (else 0), and its colour key, alpha and
// layered flags (0 when it was not layered). Behind them this program writes two words that
// name whose window it was, "process=PID:START" (the process id and the process's start time)
// and "class=HEX" (the window class name's UTF-8 bytes in lower-case hex): a handle can be
// reused by an unrelated window after a restart, and only a window of the same process and
// class may get the saved style back. A reader that knows only the six numbers skips the two
// words (they are not numbers), so every line stays readable by it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tndl::win {

// A layered window's attributes as GetLayeredWindowAttributes reports them.
struct LayeredAttributes {
  std::uint32_t colour_key = 0;
  std::uint8_t alpha = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const LayeredAttributes&, const LayeredAttributes&) = default;
};

// Whose window a hidden entry is: its process and its class.
struct WindowIdentity {
  std::uint32_t process_id = 0;
  std::uint64_t process_start = 0;  // the process's creation time (FILETIME ticks)
  std::string class_name;           // UTF-8
  friend bool operator==(const WindowIdentity&, const WindowIdentity&) = default;
};

// One line of the list.
struct HiddenListEntry {
  std::int64_t window = 0;
  std::int64_t ex_style = 0;
  std::optional<LayeredAttributes> layered;
  std::optional<WindowIdentity> identity;  // none on a line without the two words
  friend bool operator==(const HiddenListEntry&, const HiddenListEntry&) = default;
};

// The signed 64-bit decimal numbers of a line, in order: the line is split at Unicode white
// space and every token that is an optional "+" or "-" and digits, without overflow, is taken;
// the other tokens are skipped.
std::vector<std::int64_t> parse_hidden_line(std::string_view line);

// One entry as a line, ended by "\n".
std::string format_hidden_line(const HiddenListEntry& entry);

// The entries of a list file's text: lines split at "\n" (one "\r" at a line's end removed);
// a line counts only when it holds exactly six numbers. None when the text is not UTF-8.
std::optional<std::vector<HiddenListEntry>> parse_hidden_list(std::string_view text);

// Whether a window named by the list may get its saved style back. The list is a file of the
// user's, which code of the user without elevation can write: an elevated app restyles only a
// window that such code could restyle itself, one whose program runs at no higher mandatory
// level than the user's everyday rights (`user_level`); a window whose level is unknown is left
// as it is. Without elevation (no `user_level`) the system itself keeps this process from
// restyling what it may not.
bool may_restyle_from_list(std::optional<std::uint32_t> user_level, std::optional<std::uint32_t> window_level);

}  // namespace tndl::win
