#pragma once
// An engine of its own for a benchmark: fresh settings with the role and office key given, in
// a folder of its own, started with what the benchmark filled in of `start` (ports, network);
// told to quit, joined and its folder removed when it goes.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "tndl/core/engine/engine.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/os/random.hpp"

namespace tndl::bench {

class BenchEngine {
 public:
  BenchEngine(const std::string& name, Role role, std::string_view key, EngineStart start,
              std::unique_ptr<Platform> platform)
      : dir(std::filesystem::temp_directory_path() / ("tndl-bench-" + name + "-" + std::to_string(random_u64()))) {
    Config c = Config::fresh();
    c.role = role;
    c.name = name;
    c.key_sealed = hex_string(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    node = c.node_id;
    (void)write_json_atomic(c, dir / "config.json");
    start.settings_path = dir / "config.json";
    start.default_name = name;
    start.default_receive_dir = dir / "in";
    start.clipboard_dir = dir / "clip";
    auto h = start_engine(std::move(start), std::move(platform), unbounded_channel<EngineEvent>());
    if (!h) throw std::runtime_error(h.error().text());
    handle = std::move(*h);
  }
  ~BenchEngine() {
    handle.events.send(EngineEvent::Command{Command::Quit{}});
    handle.thread.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BenchEngine(const BenchEngine&) = delete;
  BenchEngine& operator=(const BenchEngine&) = delete;

  std::filesystem::path dir;
  NodeId node;
  EngineHandle handle;
};

}  // namespace tndl::bench
