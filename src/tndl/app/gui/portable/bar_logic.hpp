#pragma once
// The decisions of the bars and of the two questions the main window puts to the user that are
// not drawing: the update bar's older PCs, pushes and failures; the network check's schedule,
// the warning bar's due rule and the Make-it-Private states; the remote-access question's text
// and the answered question leaving the frame's status.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tndl/core/engine/engine.hpp"

namespace tndl::app::gui {

// ---- The update bar -------------------------------------------------------------------------

// True when version text `a` is newer than `b`: numbers compared from the left, and on equal
// numbers the longer text is newer.
bool version_newer(std::string_view a, std::string_view b);

struct UpdateBar {
  std::vector<std::string> older;     // "{name} ({version})"
  bool sending = false;               // a push has no result yet
  std::vector<std::string> failures;  // "{name}: {result}" for every result but "ok"
  bool shown() const { return !older.empty() || sending; }
};
// The bar's content for the status and this program's version; never shown in a Store package,
// and no PC is offered the update by a PC that is not the office's main PC.
UpdateBar update_bar(const EngineStatus& status, std::string_view own_version, bool packaged);

// ---- The network check ----------------------------------------------------------------------

// One check's finding: the Public networks this PC is on (names and ids in the same order) and
// whether the firewall keeps the other PCs away on them.
struct PublicNetworkFinding {
  std::vector<std::string> names;
  std::vector<std::array<std::uint8_t, 16>> ids;
  bool blocked = false;
  friend bool operator==(const PublicNetworkFinding&, const PublicNetworkFinding&) = default;
};

// When checks start: at most one at a time, at most every 20 s, the first at once. A check
// whose thread cannot start leaves nothing running, so the next comes 20 s later.
class NetworkCheckSchedule {
 public:
  explicit NetworkCheckSchedule(std::chrono::steady_clock::time_point first) : next_(first) {}
  // Starts a check with `start` when one is due and none runs; `start` answers whether its
  // thread started (it clears `running` when it ends).
  void poll(std::chrono::steady_clock::time_point now, std::atomic<bool>& running, const std::function<bool()>& start);
  // The next check comes no later than `at`.
  void bring_forward(std::chrono::steady_clock::time_point at) { next_ = std::min(next_, at); }
  void set_next(std::chrono::steady_clock::time_point at) { next_ = at; }
  std::chrono::steady_clock::time_point next() const { return next_; }

 private:
  std::chrono::steady_clock::time_point next_;
};

// Whether a new finding begins the blocked state (the warning is logged once then).
bool blocked_state_begins(const std::optional<PublicNetworkFinding>& previous, const PublicNetworkFinding& next);

// The bar is due while Public networks block the other PCs and the user has not put off these
// very networks with "Not now".
bool network_bar_due(const std::optional<PublicNetworkFinding>& finding, const std::vector<std::string>& dismissed);

// Each name in typographic quotes, joined by ", ".
std::string quoted_network_names(const std::vector<std::string>& names);

// The switch to Private: nothing yet, the worker runs, done with the networks it changed, or
// failed with the error's text.
namespace private_fix {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Working {
  friend bool operator==(const Working&, const Working&) = default;
};
struct Done {
  std::vector<std::string> names;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Failed {
  std::string text;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace private_fix
using PrivateFix = std::variant<private_fix::Idle, private_fix::Working, private_fix::Done, private_fix::Failed>;

// What the Make-it-Private window offers in a state.
struct NetworkFixView {
  std::string title;                    // "Make {} a Private network?"
  std::optional<std::string> outcome;   // "Done: …" (green), the error (red), none
  bool working = false;                 // the spinner row
  bool admin_hint = false;              // the sentence about administrator rights
  bool close_only = false;              // Done: only "Close"
  bool make_private = false;            // elevated: "Make it Private", else "Open network settings"
  bool make_private_enabled = false;
  friend bool operator==(const NetworkFixView&, const NetworkFixView&) = default;
};
NetworkFixView network_fix_view(const std::vector<std::string>& names, const PrivateFix& state, bool elevated);

// ---- The remote-access question --------------------------------------------------------------

// "From far away, through the server. Their key: {}. They will {}."
std::string remote_question_text(const RemoteQuestionView& question);
// The answered question leaves the frame's copy, so the next one shows at once.
void drop_question(EngineStatus& status, std::uint64_t id);

}  // namespace tndl::app::gui
