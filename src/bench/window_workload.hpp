#pragma once
// The office a main window shows through a working day, step by step, for the benchmarks of
// the memory the window keeps: files copied on another PC come one after the other (a card on
// the open shelf, with its picture, and a fetch on the Transfers list, each list held at the
// engine's cap of 30), and the link to the other PC drops and is made again (the PC goes
// offline and comes back with a new preview picture).

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tndl/core/engine/engine.hpp"

namespace tndl::bench {

class WindowWorkload {
 public:
  static constexpr std::size_t kListCap = 30;
  static constexpr std::uint64_t kThisPc = 1;
  static constexpr std::uint64_t kOtherPc = 2;
  static constexpr std::uint32_t kPreviewWidth = 640;
  static constexpr std::uint32_t kPreviewHeight = 360;

  // An office of two linked PCs with the shelf open and empty.
  static EngineStatus office() {
    EngineStatus st;
    st.name = "Desk";
    st.node = NodeId{kThisPc};
    st.cursor_node = NodeId{kThisPc};
    st.client = false;
    st.can_be_main = true;
    st.office_key = "7QKM-3HXD-W9TB-NPA4";
    st.fingerprint = "7C2A-91F4";
    st.streaming_ready = true;
    st.streaming_available = true;
    st.pcs = {pc(kThisPc, "Desk", PcStatus::ThisPc), pc(kOtherPc, "Other", PcStatus::Connected)};
    st.pcs.back().address = "10.0.0.2";
    st.layout.main = NodeId{kThisPc};
    st.layout.cells = {Cell{NodeId{kThisPc}, "Desk", {{0, 0, 1920, 1080}}, {{0, 0}}},
                       Cell{NodeId{kOtherPc}, "Other", {{0, 0, 1920, 1080}}, {{0, 3000}}}};
    st.shelf = std::vector<ShelfItem>{};
    return st;
  }

  // Files copied on the other PC and fetched here: a new card first on the shelf and a new
  // fetch on the Transfers list, each with ids never seen before.
  void offer(EngineStatus& st) {
    ++offers_;
    const std::uint64_t id = 0x5EED'0000'0000ull + offers_;
    ShelfItem item;
    item.offer = id;
    item.source = NodeId{kOtherPc};
    item.source_name = "Other";
    item.address = "10.0.0.2";
    item.port = 47322;
    FilesInfo files;
    files.id = id ^ 0xF11E'0000ull;
    files.names = {fmt::format("report-{}.txt", offers_)};
    files.total = 1000 + offers_;
    FilePicture pic;
    pic.width = 48;
    pic.height = 48;
    pic.pixels.assign(std::size_t{48} * 48 * 4, static_cast<std::uint8_t>(offers_));
    files.picture = std::move(pic);
    item.content = ClipContent::Files{std::move(files)};
    if (!st.shelf) st.shelf = std::vector<ShelfItem>{};
    st.shelf->insert(st.shelf->begin(), std::move(item));
    if (st.shelf->size() > kListCap) st.shelf->resize(kListCap);

    TransferStatus t;
    t.id = id;
    t.peer = "Other";
    t.label = fmt::format("report-{}.txt", offers_);
    t.state = TransferState::Done{};
    t.done = t.total = 1000 + offers_;
    t.folder = std::filesystem::path("C:\\Users\\anna\\Downloads\\Tandrel");
    st.transfers.push_back(std::move(t));
    if (st.transfers.size() > kListCap) st.transfers.erase(st.transfers.begin());
  }

  // The link to the other PC drops: it is offline and its preview goes.
  static void drop_link(EngineStatus& st) { st.pcs.back().status = PcStatus::Offline; }
  // The link is made again.
  static void make_link(EngineStatus& st) { st.pcs.back().status = PcStatus::Connected; }

  // A preview picture of the other PC, a new one each time.
  Bytes preview() {
    ++previews_;
    return Bytes(std::size_t{kPreviewWidth} * kPreviewHeight * 4, static_cast<std::uint8_t>(previews_));
  }

  std::uint64_t offers() const { return offers_; }

 private:
  static PcView pc(std::uint64_t node, std::string name, PcStatus status) {
    PcView v;
    v.node = NodeId{node};
    v.name = std::move(name);
    v.status = status;
    v.screens = {{0, 0, 1920, 1080}};
    v.version = "0.9.4";
    return v;
  }

  std::uint64_t offers_ = 0;
  std::uint64_t previews_ = 0;
};

}  // namespace tndl::bench
