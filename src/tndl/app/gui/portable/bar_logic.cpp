#include "tndl/app/gui/portable/bar_logic.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tndl/core/update/checks.hpp"

namespace tndl::app::gui {

using namespace std::chrono_literals;

bool version_newer(std::string_view a, std::string_view b) {
  // Lexicographic order of the number lists is exactly the rule: the first differing number
  // decides, and a list that is a prefix of the other is the older.
  return version_parts(a) > version_parts(b);
}

UpdateBar update_bar(const EngineStatus& st, std::string_view own_version, bool packaged) {
  UpdateBar bar;
  if (packaged) return bar;
  for (const PcView& pc : st.pcs) {
    const bool listed = pc.status == PcStatus::Connected || pc.status == PcStatus::Online ||
                        pc.status == PcStatus::OtherVersion;
    // The others take a program only from the main PC: no other PC offers one (what it sent
    // while it was the main PC still shows below).
    if (listed && !st.client && !pc.version.empty() && version_newer(own_version, pc.version)) {
      bar.older.push_back(fmt::format("{} ({})", pc.name, pc.version));
    }
  }
  for (const auto& [name, result] : st.update_pushes) {
    if (!result) {
      bar.sending = true;
    } else if (*result != "ok") {
      bar.failures.push_back(fmt::format("{}: {}", name, *result));
    }
  }
  return bar;
}

void NetworkCheckSchedule::poll(std::chrono::steady_clock::time_point now, std::atomic<bool>& running,
                                const std::function<bool()>& start) {
  if (now < next_) return;
  if (running.exchange(true)) return;  // the last check still runs: asked again next frame
  next_ = now + 20s;
  // A thread that could not start never clears the flag itself.
  if (!start()) running.store(false);
}

bool blocked_state_begins(const std::optional<PublicNetworkFinding>& previous, const PublicNetworkFinding& next) {
  if (next.names.empty() || !next.blocked) return false;
  return !previous || previous->names.empty() || !previous->blocked;
}

bool network_bar_due(const std::optional<PublicNetworkFinding>& finding, const std::vector<std::string>& dismissed) {
  return finding && !finding->names.empty() && finding->blocked && finding->names != dismissed;
}

std::string quoted_network_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\u201C{}\u201D", n);
  }
  return out;
}

NetworkFixView network_fix_view(const std::vector<std::string>& names, const PrivateFix& state, bool elevated) {
  NetworkFixView v;
  v.title = fmt::format("Make {} a Private network?", names.empty() ? std::string("this network") : quoted_network_names(names));
  v.working = std::holds_alternative<private_fix::Working>(state);
  if (const auto* done = std::get_if<private_fix::Done>(&state)) {
    std::string changed;
    for (const std::string& n : done->names) {
      if (!changed.empty()) changed += ", ";
      changed += n;
    }
    v.outcome = fmt::format("Done: {} is now Private.", done->names.empty() ? std::string("nothing to change") : changed);
    v.close_only = true;
  } else if (const auto* failed = std::get_if<private_fix::Failed>(&state)) {
    v.outcome = failed->text;
  }
  v.admin_hint = !elevated;
  v.make_private = elevated && !v.close_only;
  v.make_private_enabled = v.make_private && !v.working;
  return v;
}

std::string remote_question_text(const RemoteQuestionView& q) {
  return fmt::format("From far away, through the server. Their key: {}. They will {}.", q.fingerprint,
                     q.full_control ? "see the screen and use the mouse and keyboard" : "only see the screen");
}

void drop_question(EngineStatus& st, std::uint64_t id) {
  std::erase_if(st.remote_questions, [&](const RemoteQuestionView& q) { return q.id == id; });
}

}  // namespace tndl::app::gui
