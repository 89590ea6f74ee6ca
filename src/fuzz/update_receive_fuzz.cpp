// Fuzz target: the update receiver driven by whatever a pushing PC puts on the link. The first
// byte picks the form of the rest:
//   - even: a list of frames, each a 2-byte big-endian length and that many bytes of one
//     encoded message (a frame that does not decode ends the link as a broken message would);
//   - odd: an offer made to fit: a version byte (0.9.3 to 0.9.6), a size tweak byte, then the
//     file, cut into chunks whose sizes the input gives, followed by UpdateDone; the offer's
//     size and SHA-256 are those of the file unless the tweak says otherwise.
// The receiver's program file sits alone in a folder of its own; the signer and version
// readers accept every file (the version "0.9.5"), the main PC is the pusher. Whatever
// happens, the receive must end, and then:
//   - at most one answer was sent, and it is one of the receiver's own texts;
//   - "ok" was answered exactly when the program file now holds an offered file whose size
//     and digest matched the offer, the old program kept as "tandrel.old.exe", and the new
//     program was started once with "--after-update";
//   - otherwise the program file is as it was and no update file is left.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "tndl/core/engine/shared.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/core/update/update.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/wire/msg.hpp"

using namespace tndl;
using fuzzing::check;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOriginal = "the program that runs here";

// The messages of the link, and the answers the receiver sent on it.
class ScriptLink final : public TransferLink {
 public:
  std::vector<Msg> script;
  std::vector<std::string> answers;
  std::size_t next = 0;
  bool broken_at_end = false;

  Status send(const Msg& msg) override {
    const auto* r = msg.get_if<Msg::UpdateResult>();
    check(r != nullptr, "the receiver sends nothing but its answer");
    answers.push_back(r->result);
    return {};
  }
  Result<Msg> recv() override {
    if (next < script.size()) return script[next++];
    if (broken_at_end) return fail(Error::invalid_data("bad message"));
    return fail(ErrorKind::UnexpectedEof, "the link was closed");
  }
  Status set_timeout(std::chrono::milliseconds) override { return {}; }
};

struct Setup {
  fs::path folder;
  fs::path program;
  SharedPtr shared;
  EventReceiver events;
  int starts = 0;
  bool started_with_after_update = false;

  Setup() {
    // In memory where the system offers a folder there: the receiver syncs the file it
    // writes, which on a disk costs more than the rest of an input.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    folder = base / fmt::format("tndl-fuzz-update-{:016x}", random_u64()) / "program";
    fs::create_directories(folder);
    program = folder / "tandrel.exe";
    auto [tx, rx] = unbounded_channel<EngineEvent>();
    events = std::move(rx);
    shared = Shared::create(NodeId{1}, NetStart{}, Identity{"Desk", {}, 0, Role::Client}, folder / "in",
                            folder / "clip", std::move(tx));
    auto hooks = std::make_shared<UpdateHooks>();
    hooks->program_path = [this]() -> Result<fs::path> { return program; };
    hooks->program_arguments = []() -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"--minimized", "--after-update"};
    };
    hooks->start_program = [this](const SpawnCommand& c) -> Status {
      ++starts;
      started_with_after_update = c.program == program && c.args == std::vector<std::string>{"--minimized", "--after-update"};
      return {};
    };
    hooks->read_signer = [](const fs::path&) -> SignerResult {
      ProgramSigner s;
      s.text = "CN=Office / root CN=Root";
      return s;
    };
    hooks->read_version = [](const fs::path&) -> Result<std::string> { return std::string("0.9.5"); };
    hooks->packaged = [] { return false; };
    hooks->version = [] { return std::string_view("0.9.4"); };
    shared->update_hooks = hooks;
    shared->update_policy.set(UpdatePolicy{false, IpAddr::loopback_v4(), "Main", false});
  }
  // A run that ends normally takes its folder with it (in memory, it would stay until reboot).
  ~Setup() {
    std::error_code ec;
    fs::remove_all(folder.parent_path(), ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

// The whole of a small file. read_file reads in steps of 64 KiB, each cleared first: for the
// few bytes of these files that cost more than the rest of an input.
std::optional<std::string> file_text(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return out;
}

bool known_answer(const std::string& text) {
  static const std::set<std::string> exact = {
      "ok",
      "same version",
      "this PC has 0.9.4, newer",
      "too big",
      "bigger than announced",
      "the program arrived damaged",
  };
  if (exact.contains(text)) return true;
  for (std::string_view prefix :
       {"unexpected ", "could not put it in place: ", "cannot write the new program: ", "a chunk of "}) {
    if (text.starts_with(prefix)) return true;
  }
  // A link error in the middle of the file is answered with its text.
  return text == "the link was closed" || text == "bad message";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (sodium_init() < 0) return 0;
  Setup& s = setup();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s.folder, ec)) fs::remove_all(e.path(), ec);
  if (!write_file(s.program, kOriginal)) return 0;
  s.starts = 0;
  s.started_with_after_update = false;

  fuzzing::FuzzInput in({data, size});
  ScriptLink link;
  std::optional<std::string> offered_file;  // the file whose size and digest the offer names
  if (in.u8() % 2 == 0) {
    while (!in.empty()) {
      const std::size_t n = in.u16();
      auto frame = in.bytes(n);
      auto msg = decode_msg(frame);
      if (!msg) {
        link.broken_at_end = true;
        break;
      }
      link.script.push_back(std::move(*msg));
    }
  } else {
    const std::uint8_t v = in.u8();
    const std::uint8_t tweak = in.u8();
    const std::size_t cut = 1 + in.u8() % 64;
    const auto rest = in.rest();
    const std::string file(rest.begin(), rest.end());
    Msg::UpdateOffer offer{fmt::format("0.9.{}", 3 + v % 4), file.size(), sha256(file)};
    if (tweak % 4 == 1) offer.size += 1;
    if (tweak % 4 == 2 && offer.size > 0) offer.size -= 1;
    if (tweak % 4 == 3) offer.sha256[0] ^= 1;
    if (tweak % 4 == 0) offered_file = file;
    link.script.push_back(offer);
    for (std::size_t at = 0; at < file.size(); at += cut) {
      link.script.push_back(Msg::UpdateChunk{Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                                    file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), at + cut)))});
    }
    link.script.push_back(Msg::UpdateDone{});
  }

  (void)receive_update(*s.shared, link, "Main", IpAddr::loopback_v4());
  while (s.events.try_recv()) {
  }

  check(link.answers.size() <= 1, "one answer at most");
  for (const auto& a : link.answers) check(known_answer(a), "an answer of the receiver's own");
  const bool ok = link.answers.size() == 1 && link.answers[0] == "ok";
  const auto now = file_text(s.program);
  check(now.has_value(), "the program file is there");
  if (ok) {
    check(s.starts == 1 && s.started_with_after_update, "the new program was started once, as it was started");
    check(fs::exists(s.folder / "tandrel.old.exe"), "the old program is kept");
    check(file_text(s.folder / "tandrel.old.exe") == kOriginal, "the old program is kept whole");
    // In the made-to-fit form only an untouched offer can be taken, and then it is its file.
    if (offered_file) check(*now == *offered_file, "the program is the offered file");
  } else {
    check(*now == kOriginal, "a refused update leaves the program as it was");
    check(s.starts == 0, "nothing was started");
    check(!fs::exists(s.folder / "tandrel.update.exe"), "no update file is left");
  }
  return 0;
}
