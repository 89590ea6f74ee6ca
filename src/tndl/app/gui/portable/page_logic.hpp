#pragma once
// The decisions of the main window's pages that are not drawing: which page opens first, the
// texts and counts of the navigation panel and the page header, the first-run page's rules,
// the texts of the Transfers page, the colours of the Activity log, and the shortening of a
// text to a width.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tndl/app/gui/portable/palette.hpp"
#include "tndl/core/engine/engine.hpp"

namespace tndl::app::gui {

// The five pages of the main window, in the order of their tabs.
enum class Page : std::uint8_t { OfficeDesk = 0, Windows = 1, Transfers = 2, Settings = 3, ActivityLog = 4 };

// The first page for the value of TNDL_PAGE: "windows", "transfers", "settings" and "log",
// exact; anything else, or none, the Office desk.
Page page_from_env(std::optional<std::string_view> value);

// ---- Navigation panel and page header ----------------------------------------------------

struct OfficeCounts {
  std::size_t pcs = 0;        // the whole list, this PC included
  std::size_t connected = 0;  // linked PCs
  std::size_t others = 0;     // every PC but this one
  std::size_t live_windows = 0;
  std::size_t running_transfers = 0;
};
OfficeCounts office_counts(const EngineStatus& status);

// The badge of a tab, when it shows one.
std::optional<std::size_t> tab_badge(Page tab, const OfficeCounts& counts);

struct PageTexts {
  std::string_view title;
  std::string_view subtitle;
};
PageTexts page_texts(Page page, bool client);

// "1 PC connected", "3 PCs connected", or "No PC connected" (dim).
std::pair<std::string, Rgba> connected_pill(std::size_t connected);
// "Controlled by {}" when this client names the main PC that controls it.
std::optional<std::string> controlled_by(const EngineStatus& status);

// ---- First-run and join pages ------------------------------------------------------------

// The PCs that can be the main PC to join: not clients, not this PC, and seen or linked.
std::vector<PcView> main_pc_candidates(const EngineStatus& status);
// "{}  ({})": the name and the address.
std::string candidate_line(const PcView& pc);
// The chosen main PC kept while it is a candidate, else the first candidate, else none.
std::optional<NodeId> choose_main_pc(const std::vector<PcView>& candidates, std::optional<NodeId> chosen);

inline constexpr std::size_t kCodeFieldChars = 7;
// What the code field holds after an edit: six digits with white space or hyphens anywhere
// become "123 456"; a longer text loses its white space and hyphens; never more than 7
// characters.
std::string tidy_code_field(std::string_view typed);
bool code_valid(std::string_view typed);
bool join_with_code_enabled(std::string_view typed, const JoinState& join);
bool office_key_valid(std::string_view typed);
// The amber hint under a key field that holds something that is not a key.
bool show_key_hint(std::string_view typed);

// The space above the welcome: 4 % of the height, at least 8 points, on a 1/32 grid.
float first_run_top_space(float available_height);
// The width of the two cards together and the space that centres them.
struct FirstRunColumns {
  float pair_width = 0;
  float lead = 0;
  float column = 0;
};
FirstRunColumns first_run_columns(float available_width);

// ---- Transfers page ----------------------------------------------------------------------

// "{} KB" (rounded up) below 1 MiB, "{:.1} MB" below 1 GiB, else "{:.2} GB".
std::string size_text(std::uint64_t bytes);
// The state pill of a transfer: its text and colour.
std::pair<std::string, Rgba> transfer_pill(const TransferStatus& t);
// Done / in all, 0 when nothing is to be done, never above 1.
float transfer_fraction(const TransferStatus& t);
// "{} of {}" with the sizes of done and in all.
std::string transfer_progress_text(const TransferStatus& t);
// Open folder is offered for a received transfer that is done and knows its folder.
bool offers_open_folder(const TransferStatus& t);

// ---- Activity log ------------------------------------------------------------------------

// Red for a line with " ERROR ", amber for " WARN ", muted otherwise.
Rgba log_line_colour(std::string_view line);

// ---- Rows that wrap ----------------------------------------------------------------------

// The line (from 0) of each item of a row that goes on to a new line when the next item does
// not fit: items `widths` wide, `spacing` apart, on lines `available` wide. An item wider than
// a line stands alone on its line.
std::vector<std::size_t> wrapped_lines(std::span<const float> widths, float available, float spacing);

// The same row with each line laid against the right edge: every item's line and its left
// edge, from the left edge of the row. The items read left to right, line after line.
struct RowPlace {
  std::size_t line = 0;
  float x = 0;
  friend bool operator==(const RowPlace&, const RowPlace&) = default;
};
std::vector<RowPlace> right_aligned_lines(std::span<const float> widths, float available, float spacing);

// ---- Texts -------------------------------------------------------------------------------

// The text unchanged when it fits; otherwise its longest beginning with "…" that fits; empty
// when even "…" does not fit. `width_of` measures a text laid out on one line.
std::string elide_to_width(std::string_view text, float max_width, const std::function<float(std::string_view)>& width_of);

}  // namespace tndl::app::gui
