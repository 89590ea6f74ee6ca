#pragma once
// The decisions of the main window's frame that are not drawing: taking the engine's status
// copy and the editable copies of the Settings page, whether the desk's live pictures are
// worked on this frame, which picture textures are made, refilled or freed, and the places of
// the window's actions that its last frames drew.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tndl/app/gui/portable/desk_logic.hpp"
#include "tndl/app/gui/portable/page_logic.hpp"
#include "tndl/core/engine/engine.hpp"
#include "tndl/core/stream/thumbs.hpp"

namespace tndl::app::gui {

// The window's copy of the engine's status, and the copies of the options and of this PC's name
// that the Settings page edits. The editable copies are filled once, and only from a status the
// engine has published: the value it holds before its first publish is not what the settings
// say, and an edit made from it would send that over the saved settings.
struct StatusCopy {
  EngineStatus status;
  Options editable_options;
  std::string pc_name_text;
  bool options_filled = false;
  bool pc_name_filled = false;
  std::uint64_t publishes = 0;  // the cell's publish count this copy was taken at

  // The frame's fresh copy of the cell's value, its names from outside without private use
  // code points (drop_outside_icons); fills the editable copies the first time the cell holds
  // a published status.
  void refresh(const StatusCell& cell);
  // Fills the editable copies from the held status when they are not yet filled and it is a
  // published one.
  void fill_editable(bool published);
};

// The names and texts of the status that come from other PCs, phones and viewers far away, as
// the windows draw them: without private use code points, which the icon fonts would draw as
// this program's own icons. This PC's own name and what the window sends back are left alone.
void drop_outside_icons(EngineStatus& status);

// The live pictures of the desk are worked on only while they can be seen.
bool previews_visible(Page page, bool minimised, bool hidden_in_tray, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point previews_after);

// What the frame does with the picture textures: the keys whose textures are freed, and the
// pictures that are uploaded (into the key's texture when it has one, else into a new one).
struct TexturePlan {
  std::vector<NodeId> free;
  std::vector<const PreviewEntry*> upload;
};
// `held` maps each key that has a texture to the stamp of the picture in it. A picture whose
// stamp is held is skipped, and so is one whose size and bytes do not match (its old texture
// stays).
TexturePlan plan_textures(const std::vector<PreviewEntry>& snapshot, const std::map<NodeId, std::uint64_t>& held);

// The places of the window's actions by name, as its last frames drew them. Many names carry
// an id that is never drawn again once its item is gone (a shelf card's offer, a stream, a
// window of another PC): a name the last whole frame did not draw is forgotten when the next
// frame begins, so the places kept are those of two frames at most, however long the window runs.
class ItemBoxes {
 public:
  using Map = std::map<std::string, Box>;

  void note(const std::string& name, Box box);
  // A frame begins: the places the frame before it did not note go.
  void next_frame();

  Map::const_iterator find(const std::string& name) const { return boxes_.find(name); }
  Map::const_iterator begin() const { return boxes_.begin(); }
  Map::const_iterator end() const { return boxes_.end(); }
  bool contains(const std::string& name) const { return boxes_.contains(name); }
  std::size_t size() const { return boxes_.size(); }
  void erase(const std::string& name);
  void clear();

 private:
  Map boxes_;
  std::set<std::string> noted_;  // by the frame under way
};

}  // namespace tndl::app::gui
