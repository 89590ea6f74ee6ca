// The update exchange over loopback: a pushing PC and a receiving PC that serves its links as
// the program's listener does, each with a program file of its own in a folder of its own.
// The program files of the test carry what Windows would read from a real one in their first
// line ("v=0.9.5 s=<signer> c=<certificate>"), read by stand-ins of the signer and version
// readers; the start of the new program is recorded instead of made.

#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>

#include "tndl/core/testing/eventually.hpp"
#include "tndl/core/testing/link_server.hpp"
#include "tndl/core/testing/listening_pc.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/core/update/update.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/testing/log_capture.hpp"
#include "tndl/proto/testing/scratch_dir.hpp"

namespace tndl {
namespace {

using namespace std::chrono_literals;
using testing::ListeningPc;
using testing::LogCapture;
using testing::ScratchDir;
using testing::TestPc;
namespace fs = std::filesystem;

constexpr const char* kKey = "ABCD-EFGH-JKMN-PQRS";

// A program file of the test: its first line, then filler up to `size` bytes.
std::string program_bytes(const std::string& first_line, std::size_t size) {
  std::string bytes = first_line + "\n";
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes.push_back(static_cast<char>('a' + i % 23));
  return bytes;
}

// The value after "<name>=" in the file's first line.
std::optional<std::string> header_field(const fs::path& path, std::string_view name) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  const std::string tag = " " + std::string(name) + "=";
  const std::size_t at = (" " + line).find(tag);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + tag.size() - 1;
  return line.substr(from, line.find(' ', from) - from);
}

// What Windows would read: the version "v=", the signer "s=" (none: not signed; "!": an error)
// with its certificate "c=".
Result<std::string> read_test_version(const fs::path& path) {
  auto v = header_field(path, "v");
  if (!v) return fail("no version in it (WIN32_ERROR(1813))");
  return *v;
}
SignerResult read_test_signer(const fs::path& path) {
  auto s = header_field(path, "s");
  if (!s) return NotSigned{};
  if (*s == "!") return std::string("0x800B0100");
  ProgramSigner signer;
  signer.text = "CN=" + *s + " / root CN=Root";
  signer.certificate.fill(static_cast<std::uint8_t>(std::stoi(header_field(path, "c").value_or("0"))));
  return signer;
}

std::string file_text(const fs::path& path) { return read_file(path).value_or("<missing>"); }

// The two PCs. The receiver takes updates from 127.0.0.1, where its main PC ("Main") is.
struct UpdateOffice {
  ScratchDir dir;
  TestPc pusher = testing::make_test_pc("Main", kKey);
  fs::path theirs = dir / "desk" / "tandrel.exe";
  fs::path ours = dir / "main" / "tandrel.exe";
  std::string their_bytes = program_bytes("v=0.9.4 s=Office c=1", 3000);
  std::string our_bytes = program_bytes("v=0.9.5 s=Office c=1", 1048576 + 500);

  // The receiver's side of the world.
  std::mutex mu;
  std::vector<SpawnCommand> starts;
  std::vector<SpawnCommand> starts_as_user;
  // Whether this process may act with its own rights in the program's folder (an installed
  // copy's, or any folder when it runs without elevation).
  Result<bool> own_rights_fit = true;
  Status start_result;
  std::vector<std::string> their_args{"--minimized", "--after-update", "--instance", "2"};
  std::function<Status(const fs::path&, const fs::path&)> rename = replace_file;
  // The receiver's clock: where the test moved it, and every reading after the first this much
  // later than the one before.
  std::atomic<std::int64_t> clock_moved_s{0};
  std::atomic<std::int64_t> clock_skip_s{0};
  std::atomic<std::int64_t> clock_reads{0};

  // Last: it goes first, while what its threads use is still there.
  ListeningPc receiver{"Desk", kKey};

  UpdateOffice() {
    fs::create_directories(theirs.parent_path());
    fs::create_directories(ours.parent_path());
    EXPECT_TRUE(write_file(theirs, their_bytes));
    EXPECT_TRUE(write_file(ours, our_bytes));
    auto mine = std::make_shared<UpdateHooks>();
    mine->program_path = [this]() -> Result<fs::path> { return ours; };
    mine->version = [] { return std::string_view("0.9.5"); };
    pusher.shared->update_hooks = mine;
    receiver.shared().update_hooks = receiving_hooks(false);
    set_policy(UpdatePolicy{false, IpAddr::loopback_v4(), "Main", false});
  }

  std::shared_ptr<UpdateHooks> receiving_hooks(bool packaged) {
    auto h = std::make_shared<UpdateHooks>();
    h->program_path = [this]() -> Result<fs::path> { return theirs; };
    h->program_arguments = [this]() -> Result<std::vector<std::string>> { return their_args; };
    h->start_program = [this](const SpawnCommand& c) -> Status {
      std::lock_guard lock(mu);
      starts.push_back(c);
      return start_result;
    };
    h->start_program_as_user = [this](const SpawnCommand& c) -> Status {
      std::lock_guard lock(mu);
      starts_as_user.push_back(c);
      return start_result;
    };
    h->own_rights_fit = [this](const HeldFolder&) -> Result<bool> { return own_rights_fit; };
    h->rename = [this](const fs::path& a, const fs::path& b) { return rename(a, b); };
    h->process_id = [] { return 4242u; };
    h->now = [this] {
      return std::chrono::steady_clock::time_point{} +
             std::chrono::seconds(clock_moved_s.load() + clock_skip_s.load() * clock_reads++);
    };
    h->read_signer = read_test_signer;
    h->read_version = read_test_version;
    h->packaged = [packaged] { return packaged; };
    h->version = [] { return std::string_view("0.9.4"); };
    return h;
  }
  void set_policy(UpdatePolicy p) { receiver.shared().update_policy.set(std::move(p)); }
  void set_offer_version(std::string v) {
    auto h = std::make_shared<UpdateHooks>(*pusher.shared->update_hooks);
    h->version = [v] { return std::string_view(v); };
    pusher.shared->update_hooks = h;
  }
  void set_our_program(const std::string& first_line) {
    our_bytes = program_bytes(first_line, our_bytes.size());
    ASSERT_TRUE(write_file(ours, our_bytes));
  }
  void set_their_program(const std::string& first_line) {
    their_bytes = program_bytes(first_line, their_bytes.size());
    ASSERT_TRUE(write_file(theirs, their_bytes));
  }

  Result<std::string> push() { return push_update(*pusher.shared, receiver.address()); }

  // A pusher of the test's own making: the link, then whatever the test sends on it.
  Result<DataLink> open_link() {
    auto link = open_data_link(*pusher.shared, receiver.address(), LinkKind::Update);
    if (link) {
      EXPECT_TRUE(set_socket_timeout(link->channel, 10s));
    }
    return link;
  }

  std::vector<fs::path> folder() const {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(theirs.parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<SpawnCommand> started() {
    std::lock_guard lock(mu);
    return starts;
  }
  std::vector<SpawnCommand> started_as_user() {
    std::lock_guard lock(mu);
    return starts_as_user;
  }
};

std::array<std::uint8_t, 32> sha256_of(std::string_view bytes) {
  EXPECT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

Msg::UpdateChunk chunk_of(std::string_view bytes) { return Msg::UpdateChunk{Bytes(bytes.begin(), bytes.end())}; }

// The answer of the receiver, read by a pusher of the test's own making.
std::string answer_text(Channel& channel) {
  auto reply = recv_msg(channel);
  if (!reply) return "receive failed: " + reply.error().text();
  if (const auto* r = reply->get_if<Msg::UpdateResult>()) return r->result;
  return std::string("unexpected ") + msg_name(*reply);
}

// ---- The exchange with the real pusher -------------------------------------------------

TEST(UpdateExchangeTest, ANewerSignedProgramIsPutInPlaceAndStartedWithTheSameArguments) {
  UpdateOffice office;
  LogCapture log;
  auto answer = office.push();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "ok");
  ASSERT_TRUE(office.receiver.served());

  // The new program has the running program's name; the old one is kept as the old file.
  EXPECT_EQ(file_text(office.theirs), office.our_bytes);
  EXPECT_EQ(file_text(office.theirs.parent_path() / "tandrel.old.exe"), office.their_bytes);
  EXPECT_EQ(office.folder(), (std::vector<fs::path>{"tandrel.exe", "tandrel.old.exe"}));

  // Started from the program's own path, with its arguments and exactly one "--after-update".
  const auto started = office.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, office.theirs);
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"--minimized", "--instance", "2", "--after-update"}));
  // And its own engine is told to quit, so that the new program takes over.
  auto quit = testing::wait_event<EngineEvent::Command>(office.receiver.pc.events, 5s);
  ASSERT_TRUE(quit);
  EXPECT_TRUE(std::holds_alternative<Command::Quit>(quit->command));

  EXPECT_TRUE(log.contains(Level::Info, "updating Desk (0.9.4 -> 0.9.5)"));
  EXPECT_TRUE(log.contains(Level::Info, "Main sends Tandrel 0.9.5 (1.0 MB)"));
  EXPECT_TRUE(log.contains(Level::Info, "Tandrel 0.9.5 is in place: starting again"));
}

// An elevated copy run from a folder the user may change checks the new program file by its
// path, and the user could replace it before it starts: it starts with the user's rights then.
// Where this process may act with its own rights (an installed copy's folder) it starts as
// before.
TEST(UpdateExchangeTest, FromAFolderTheUserMayChangeTheNewProgramStartsWithTheUsersRights) {
  struct Case {
    const char* what;
    Result<bool> fit;
    bool as_user;
  };
  const Case cases[] = {
      {"a folder only administrators may change", true, false},
      {"a folder the user may change", false, true},
      {"a folder whose rights cannot be read", Result<bool>(fail("access denied")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateOffice office;
    office.own_rights_fit = c.fit;
    auto answer = office.push();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, "ok");
    ASSERT_TRUE(office.receiver.served());
    EXPECT_EQ(file_text(office.theirs), office.our_bytes);
    const auto elevated = office.started();
    const auto as_user = office.started_as_user();
    const auto& used = c.as_user ? as_user : elevated;
    EXPECT_TRUE((c.as_user ? elevated : as_user).empty());
    ASSERT_EQ(used.size(), 1u);
    const SpawnCommand& start = used[0];
    EXPECT_EQ(start.program, office.theirs);
    EXPECT_EQ(start.args, (std::vector<std::string>{"--minimized", "--instance", "2", "--after-update"}));
  }
}

// Every answer of the receiver to a real pusher, and what it leaves in its folder.
TEST(UpdateExchangeTest, EveryRefusalReachesThePusherAndLeavesTheProgramAsItWas) {
  const struct Case {
    const char* what;
    std::function<void(UpdateOffice&)> arrange;
    std::string answer;
  } cases[] = {
      {"same version", [](UpdateOffice& o) { o.set_offer_version("0.9.4"); }, "same version"},
      {"older", [](UpdateOffice& o) { o.set_offer_version("0.9.3"); }, "this PC has 0.9.4, newer"},
      {"newer only by its suffix", [](UpdateOffice& o) { o.set_offer_version("0.9.4-fix"); },
       "this PC has 0.9.4, newer"},
      {"a Store package here",
       [](UpdateOffice& o) { o.receiver.shared().update_hooks = o.receiving_hooks(true); },
       "installed from the Microsoft Store: it updates from there"},
      {"not signed", [](UpdateOffice& o) { o.set_our_program("v=0.9.5"); }, "not signed by this program's publisher"},
      {"another publisher", [](UpdateOffice& o) { o.set_our_program("v=0.9.5 s=Stranger c=1"); },
       "signed by someone else (CN=Stranger / root CN=Root)"},
      {"another certificate of the same names", [](UpdateOffice& o) { o.set_our_program("v=0.9.5 s=Office c=2"); },
       "signed by someone else (CN=Office / root CN=Root, with another certificate)"},
      {"a signature that does not verify", [](UpdateOffice& o) { o.set_our_program("v=0.9.5 s=! c=1"); },
       "its signature is not valid here (0x800B0100)"},
      {"its file version is not newer", [](UpdateOffice& o) { o.set_our_program("v=0.9.4 s=Office c=1"); },
       "it is version 0.9.4, not newer than this PC's 0.9.4"},
      {"no version in it", [](UpdateOffice& o) { o.set_our_program("s=Office c=1"); },
       "cannot read the version in it (no version in it (WIN32_ERROR(1813)))"},
      {"unsigned here, unsigned updates not allowed",
       [](UpdateOffice& o) {
         o.set_their_program("v=0.9.4");
         o.set_our_program("v=0.9.5");
       },
       "this PC runs a program that is not signed: it takes no update from another PC unless its settings allow "
       "unsigned updates"},
      {"the update file cannot be made",
       [](UpdateOffice& o) { fs::create_directories(o.theirs.parent_path() / "tandrel.update.exe" / "in the way"); },
#ifdef _WIN32
       // Windows refuses access to a name a folder has, as to a folder that needs an administrator.
       "this PC's program folder needs an administrator (a standard Windows account): run the new Setup on it"},
#else
       "cannot write the new program: "},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateOffice office;
    c.arrange(office);
    const auto before = office.folder();
    LogCapture log;
    auto answer = office.push();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(answer->starts_with(c.answer)) << *answer;
    EXPECT_TRUE(office.receiver.served());
    EXPECT_EQ(file_text(office.theirs), office.their_bytes);
    EXPECT_EQ(office.folder(), before) << "nothing of the update is left behind";
    EXPECT_TRUE(office.started().empty());
  }
}

TEST(UpdateExchangeTest, AnUnsignedProgramTakesAnUpdateWhenItsSettingsAllowIt) {
  UpdateOffice office;
  office.set_their_program("v=0.9.4");
  office.set_our_program("v=0.9.5");
  office.set_policy(UpdatePolicy{false, IpAddr::loopback_v4(), "Main", true});
  LogCapture log;
  auto answer = office.push();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "ok");
  EXPECT_EQ(file_text(office.theirs), office.our_bytes);
  EXPECT_EQ(log.count(Level::Warn, "this program is not signed: an update is taken on the office key alone"), 1);
}

TEST(UpdateExchangeTest, ANewerFourthNumberIsNewer) {
  UpdateOffice office;
  office.set_offer_version("0.9.4.1");
  office.set_our_program("v=0.9.5 s=Office c=1");
  auto answer = office.push();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "ok");
}

TEST(UpdateExchangeTest, ALockedOldFileLeavesItsNameAndTheSwapUsesOneOfItsOwn) {
  UpdateOffice office;
  // An old file that cannot be deleted (here: a folder that is not empty).
  const fs::path locked = office.theirs.parent_path() / "tandrel.old.exe";
  fs::create_directories(locked / "busy");
  auto answer = office.push();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "ok");
  EXPECT_EQ(file_text(office.theirs), office.our_bytes);
  EXPECT_EQ(file_text(office.theirs.parent_path() / "tandrel.old-4242.exe"), office.their_bytes);
  EXPECT_TRUE(fs::is_directory(locked / "busy"));
}

TEST(UpdateExchangeTest, WhenTheNewFileCannotTakeTheNameTheOldProgramGetsItBack) {
  UpdateOffice office;
  int renames = 0;
  office.rename = [&](const fs::path& a, const fs::path& b) -> Status {
    if (++renames == 2) return fail(Error(ErrorKind::PermissionDenied, "Access is denied. (os error 5)"));
    return replace_file(a, b);
  };
  LogCapture log;
  auto answer = office.push();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "could not put it in place: Access is denied. (os error 5)");
  EXPECT_EQ(renames, 3);
  EXPECT_EQ(file_text(office.theirs), office.their_bytes);
  // The checked update file stays until the next update replaces it.
  EXPECT_EQ(file_text(office.theirs.parent_path() / "tandrel.update.exe"), office.our_bytes);
  EXPECT_TRUE(office.started().empty());
  EXPECT_TRUE(log.contains(Level::Warn, "update from Main: could not put it in place: Access is denied. (os error 5)"));
}

TEST(UpdateExchangeTest, AFailedFirstRenameMovesNothingBack) {
  UpdateOffice office;
  // A stale file under the fallback's name must never be moved over the running program.
  std::vector<std::pair<fs::path, fs::path>> asked;
  office.rename = [&](const fs::path& a, const fs::path& b) -> Status {
    asked.emplace_back(a.filename(), b.filename());
    return fail("in use");
  };
  auto answer = office.push();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "could not put it in place: in use");
  EXPECT_EQ(asked, (std::vector<std::pair<fs::path, fs::path>>{{"tandrel.exe", "tandrel.old.exe"}}));
  EXPECT_EQ(file_text(office.theirs), office.their_bytes);
}

TEST(UpdateExchangeTest, ANewProgramThatDoesNotStartRunsAtTheNextSignIn) {
  UpdateOffice office;
  office.start_result = fail("The system cannot find the file specified. (os error 2)");
  LogCapture log;
  auto answer = office.push();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "ok");
  EXPECT_TRUE(office.receiver.served());
  EXPECT_EQ(file_text(office.theirs), office.our_bytes);
  EXPECT_TRUE(log.contains(Level::Warn, "the new version did not start (The system cannot find the file specified. (os "
                                        "error 2)): it starts at the next sign-in"));
  EXPECT_FALSE(testing::wait_event<EngineEvent::Command>(office.receiver.pc.events, 200ms)) << "no Quit";
}

TEST(UpdateExchangeTest, TheAgentPutsTheProgramInPlaceButLeavesTheStartToItsService) {
  UpdateOffice office;
  office.receiver.shared().agent_process.store(true);
  auto answer = office.push();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "ok");
  EXPECT_TRUE(office.receiver.served());
  EXPECT_EQ(file_text(office.theirs), office.our_bytes);
  EXPECT_TRUE(office.started().empty());
  EXPECT_FALSE(testing::wait_event<EngineEvent::Command>(office.receiver.pc.events, 200ms)) << "no Quit";
}

TEST(UpdateExchangeTest, ThePushThreadReportsEachOutcomeToItsEngine) {
  const struct {
    const char* what;
    std::function<void(UpdateOffice&)> arrange;
    std::string reported;
    std::pair<Level, std::string> line;
  } cases[] = {
      {"ok", [](UpdateOffice&) {}, "ok", {Level::Info, "Desk took the new version and is starting again"}},
      {"an answer", [](UpdateOffice& o) { o.set_offer_version("0.9.4"); }, "same version",
       {Level::Info, "Desk: same version"}},
      {"an error", [](UpdateOffice& o) { (void)fs::remove(o.ours); }, "failed: ",
       {Level::Warn, "updating Desk failed: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateOffice office;
    c.arrange(office);
    LogCapture log;
    update_push_thread("Desk", office.receiver.address(), office.pusher.shared);
    auto progress = testing::wait_event<EngineEvent::UpdateProgress>(office.pusher.events, 5s);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->pc, "Desk");
    EXPECT_TRUE(progress->outcome.starts_with(c.reported)) << progress->outcome;
    EXPECT_TRUE(log.contains(c.line.first, c.line.second));
  }
}

TEST(UpdateExchangeTest, ThePushOfThisProgramFileComesFromTheUpdateThread) {
  UpdateOffice office;
  spawn_update_push(office.pusher.shared, office.receiver.address(), "Desk");
  auto progress = testing::wait_event<EngineEvent::UpdateProgress>(office.pusher.events, 10s);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->outcome, "ok");
}

// A PC that is not the main PC is answered at its offer, and the real pusher reports that
// answer, not the link it then finds closed.
TEST(UpdateExchangeTest, APusherThatIsNotTheMainPcIsToldWhyAtItsOffer) {
  const struct {
    const char* what;
    UpdatePolicy policy;
    std::string answer;
  } cases[] = {
      {"another PC is the main PC", UpdatePolicy{false, IpAddr::v4(10, 9, 9, 9), "Main", false},
       "this PC takes updates only from the office's main PC (Main)"},
      {"no main PC", UpdatePolicy{},
       "this PC takes updates only from the office's main PC, and no main PC is connected to it"},
      {"this PC is the main PC", UpdatePolicy{true, std::nullopt, "", false},
       "this PC is the office's main PC: it takes no update from another PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateOffice office;
    office.set_policy(c.policy);
    LogCapture log;
    auto answer = office.push();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_TRUE(office.receiver.served());
    EXPECT_EQ(log.count(Level::Warn, "update from Main refused: " + c.answer), 1);
    EXPECT_EQ(file_text(office.theirs), office.their_bytes);
    EXPECT_EQ(office.folder(), std::vector<fs::path>{"tandrel.exe"});
    EXPECT_TRUE(office.started().empty());
  }
}

// ---- The receiver against a pusher of the test's own making ------------------------------

TEST(UpdateReceiverTest, AnyoneButTheMainPcIsRefusedAtTheOfferBeforeAnyChunk) {
  UpdateOffice office;
  office.set_policy(UpdatePolicy{false, IpAddr::v4(10, 9, 9, 9), "Main", false});
  auto link = office.open_link();
  ASSERT_TRUE(link) << link.error().text();
  // The largest program there is, and not a byte of it sent: the answer comes all the same.
  ASSERT_TRUE(send_msg(link->channel, Msg::UpdateOffer{"0.9.5", 268435456, {}}));
  EXPECT_EQ(answer_text(link->channel), "this PC takes updates only from the office's main PC (Main)");
  EXPECT_TRUE(office.receiver.served());
  EXPECT_EQ(office.folder(), std::vector<fs::path>{"tandrel.exe"});
}

TEST(UpdateReceiverTest, EachChunkHoldsOneByteToOneMebibyte) {
  const std::string bytes = program_bytes("v=0.9.5 s=Office c=1", 3 * 1048576 + 10);
  const struct {
    const char* what;
    std::size_t chunk;
    std::string answer;
  } cases[] = {
      {"empty", 0, "a chunk of 0 bytes: each holds 1 to 1048576 bytes"},
      {"one byte over", 1048577, "a chunk of 1048577 bytes: each holds 1 to 1048576 bytes"},
      // Not even read whole: the link takes no message bigger than a full chunk. The pusher is
      // still sending it when the answer comes, and reads the answer all the same.
      {"twice the size", 2 * 1048576, "message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateOffice office;
    auto link = office.open_link();
    ASSERT_TRUE(link) << link.error().text();
    ASSERT_TRUE(send_msg(link->channel, Msg::UpdateOffer{"0.9.5", bytes.size(), sha256_of(bytes)}));
    ASSERT_TRUE(send_msg(link->channel, chunk_of(bytes.substr(0, 1048576))));  // a full chunk is taken
    (void)send_msg(link->channel, chunk_of(bytes.substr(1048576, c.chunk)));
    EXPECT_EQ(answer_text(link->channel), c.answer);
    EXPECT_TRUE(office.receiver.served());
    EXPECT_EQ(file_text(office.theirs), office.their_bytes);
    EXPECT_EQ(office.folder(), std::vector<fs::path>{"tandrel.exe"}) << "the update file is deleted";
  }
}

TEST(UpdateReceiverTest, APusherThatTricklesLosesTheUpdatePlaceWhenTheFileTakesTooLong) {
  UpdateOffice office;
  const std::string bytes = program_bytes("v=0.9.5 s=Office c=1", 3000);
  auto slow = office.open_link();
  ASSERT_TRUE(slow) << slow.error().text();
  ASSERT_TRUE(send_msg(slow->channel, Msg::UpdateOffer{"0.9.5", bytes.size(), sha256_of(bytes)}));
  ASSERT_TRUE(send_msg(slow->channel, chunk_of(bytes.substr(0, 1))));
  const fs::path update_file = office.theirs.parent_path() / "tandrel.update.exe";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(update_file); })) << "the slow update is being received";
  // Meanwhile it holds the one update place.
  auto meanwhile = office.push();
  ASSERT_TRUE(meanwhile) << meanwhile.error().text();
  EXPECT_EQ(*meanwhile, "another update is being put in place here: try again in a minute");

  // Each chunk comes in time, but the whole file does not: the next one ends it.
  office.clock_moved_s = std::chrono::duration_cast<std::chrono::seconds>(update_detail::kFileLimit).count() + 1;
  ASSERT_TRUE(send_msg(slow->channel, chunk_of(bytes.substr(1, 1))));
  EXPECT_EQ(answer_text(slow->channel), "the program took too long");
  EXPECT_TRUE(office.receiver.served());
  EXPECT_EQ(office.folder(), std::vector<fs::path>{"tandrel.exe"}) << "the update file is deleted";

  // The place is free again.
  auto next = office.push();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, "ok");
  EXPECT_EQ(file_text(office.theirs), office.our_bytes);
}

TEST(UpdateReceiverTest, TheSizeLimitIsAnsweredBeforeAnyChunk) {
  UpdateOffice office;
  auto link = office.open_link();
  ASSERT_TRUE(link) << link.error().text();
  Msg::UpdateOffer offer{"0.9.5", 268435457, {}};
  ASSERT_TRUE(send_msg(link->channel, offer));
  EXPECT_EQ(answer_text(link->channel), "too big");
  EXPECT_TRUE(office.receiver.served());

  // Exactly the limit goes on to the file: with no chunk it is short.
  auto second = office.open_link();
  ASSERT_TRUE(second) << second.error().text();
  offer.size = 268435456;
  ASSERT_TRUE(send_msg(second->channel, offer));
  ASSERT_TRUE(send_msg(second->channel, Msg::UpdateDone{}));
  EXPECT_EQ(answer_text(second->channel), "the program arrived damaged");
  EXPECT_TRUE(office.receiver.served());
  EXPECT_EQ(office.folder(), std::vector<fs::path>{"tandrel.exe"});
}

TEST(UpdateReceiverTest, TheFileMustBeExactlyWhatWasOffered) {
  const std::string bytes = program_bytes("v=0.9.5 s=Office c=1", 5000);
  const struct {
    const char* what;
    std::uint64_t size;
    std::array<std::uint8_t, 32> digest;
    std::vector<std::string> chunks;
    std::string answer;
  } cases[] = {
      {"exact", bytes.size(), sha256_of(bytes), {bytes.substr(0, 4000), bytes.substr(4000)}, "ok"},
      {"one byte more", bytes.size() - 1, sha256_of(bytes.substr(0, bytes.size() - 1)), {bytes},
       "bigger than announced"},
      {"fewer bytes", bytes.size() + 1, sha256_of(bytes + "x"), {bytes}, "the program arrived damaged"},
      {"another digest", bytes.size(), sha256_of("something else"), {bytes}, "the program arrived damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateOffice office;
    auto link = office.open_link();
    ASSERT_TRUE(link) << link.error().text();
    ASSERT_TRUE(send_msg(link->channel, Msg::UpdateOffer{"0.9.5", c.size, c.digest}));
    for (const auto& piece : c.chunks) ASSERT_TRUE(send_msg(link->channel, chunk_of(piece)));
    if (c.answer != "bigger than announced") {
      ASSERT_TRUE(send_msg(link->channel, Msg::UpdateDone{}));
    }
    EXPECT_EQ(answer_text(link->channel), c.answer);
    EXPECT_TRUE(office.receiver.served());
    if (c.answer == "ok") {
      EXPECT_EQ(file_text(office.theirs), bytes);
    } else {
      EXPECT_EQ(file_text(office.theirs), office.their_bytes);
      EXPECT_EQ(office.folder(), std::vector<fs::path>{"tandrel.exe"}) << "the update file is deleted";
    }
  }
}

TEST(UpdateReceiverTest, OneUpdateAtATime) {
  UpdateOffice office;
  const std::string bytes = program_bytes("v=0.9.5 s=Office c=1", 3000);
  auto first = office.open_link();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(send_msg(first->channel, Msg::UpdateOffer{"0.9.5", bytes.size(), sha256_of(bytes)}));
  ASSERT_TRUE(send_msg(first->channel, chunk_of(bytes.substr(0, 1000))));
  const fs::path update_file = office.theirs.parent_path() / "tandrel.update.exe";
  for (int i = 0; i < 500 && !fs::exists(update_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(update_file)) << "the first update is being received";

  // A second one meanwhile would write the same update file: it is refused.
  auto second = office.push();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, "another update is being put in place here: try again in a minute");
  EXPECT_TRUE(office.receiver.served());

  ASSERT_TRUE(send_msg(first->channel, chunk_of(bytes.substr(1000))));
  ASSERT_TRUE(send_msg(first->channel, Msg::UpdateDone{}));
  EXPECT_EQ(answer_text(first->channel), "ok");
  EXPECT_TRUE(office.receiver.served());
  EXPECT_EQ(file_text(office.theirs), bytes);
}

TEST(UpdateReceiverTest, ARefusalWhoseDrainGoesWrongIsNeverAnswered) {
  const struct {
    const char* what;
    std::uint64_t offered;
    std::int64_t skip_s;  // how far the receiver's clock moves from one reading to the next
    std::size_t chunk;
    std::string error;
  } cases[] = {
      {"more chunks than offered", 10, 0, 20, "bigger than announced"},
      {"over 600 s", 100000, 601, 20, "the program took too long"},
      {"an empty chunk", 100000, 0, 0, "a chunk of 0 bytes: each holds 1 to 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateOffice office;
    auto link = office.open_link();
    ASSERT_TRUE(link) << link.error().text();
    office.clock_skip_s = c.skip_s;
    // The same version is refused after draining.
    ASSERT_TRUE(send_msg(link->channel, Msg::UpdateOffer{"0.9.4", c.offered, {}}));
    (void)send_msg(link->channel, chunk_of(std::string(c.chunk, 'x')));
    (void)send_msg(link->channel, Msg::UpdateDone{});
    const Status served = office.receiver.served();
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().text(), c.error);
    EXPECT_TRUE(answer_text(link->channel).starts_with("receive failed: "));
  }
}

TEST(UpdateReceiverTest, AnythingButAnOfferFirstEndsTheLinkUnanswered) {
  UpdateOffice office;
  auto link = office.open_link();
  ASSERT_TRUE(link) << link.error().text();
  ASSERT_TRUE(send_msg(link->channel, Msg::UpdateDone{}));
  const Status served = office.receiver.served();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text(), "unexpected UpdateDone");
  EXPECT_TRUE(answer_text(link->channel).starts_with("receive failed: "));
}

TEST(UpdateReceiverTest, AByeInPlaceOfTheAnswerIsThePushersError) {
  ScratchDir dir;
  TestPc pusher = testing::make_test_pc("Main", kKey);
  auto hooks = std::make_shared<UpdateHooks>();
  const fs::path program = dir / "tandrel.exe";
  ASSERT_TRUE(write_file(program, "a program"));
  hooks->program_path = [program]() -> Result<fs::path> { return program; };
  pusher.shared->update_hooks = hooks;
  // A PC that takes the whole file and then says goodbye.
  testing::TestListener pc([](Socket s, SocketAddr) {
    TestPc me = testing::make_test_pc("Odd", kKey);
    auto link = testing::accept_office_link(*me.shared, std::move(s));
    if (!link) return;
    for (;;) {
      auto m = recv_msg(link->channel);
      if (!m || m->get_if<Msg::UpdateDone>()) break;
    }
    (void)send_msg(link->channel, Msg::Bye{"not today"});
  });
  auto answer = push_update(*pusher.shared, pc.address());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "not today");
  update_push_thread("Odd", pc.address(), pusher.shared);
  auto progress = testing::wait_event<EngineEvent::UpdateProgress>(pusher.events, 5s);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->outcome, "failed: not today");
}

TEST(UpdateReceiverTest, APhonesOwnKeyNeverReachesTheUpdateReceiver) {
  UpdateOffice office;
  const KeySet phone_keys = *keyset_from_key_text("PHON-E111-1111-1111");
  office.receiver.shared().phone_keys.set({PhoneKey{"Phone", phone_keys, 7}});
  Msg::Hello hello = testing::phone_hello("Phone");
  hello.link_kind = LinkKind::Update;
  auto link = testing::connect_phone(office.receiver.address(), phone_keys, hello);
  EXPECT_FALSE(office.receiver.served());
  EXPECT_EQ(file_text(office.theirs), office.their_bytes);
}

// ---- Paths and arguments ---------------------------------------------------------------

TEST(UpdatePathsTest, TheFilesSitBesideTheProgramUnderItsStem) {
  const struct {
    fs::path program;
    std::optional<std::pair<fs::path, fs::path>> update_and_old;
  } cases[] = {
      {"/apps/Tandrel/tandrel.exe", std::pair<fs::path, fs::path>{"/apps/Tandrel/tandrel.update.exe", "/apps/Tandrel/tandrel.old.exe"}},
      {"/apps/Tandrel/Tandrel Setup.v2.exe",
       std::pair<fs::path, fs::path>{"/apps/Tandrel/Tandrel Setup.v2.update.exe", "/apps/Tandrel/Tandrel Setup.v2.old.exe"}},
      {"/apps/Tandrel/tandrel", std::pair<fs::path, fs::path>{"/apps/Tandrel/tandrel.update.exe", "/apps/Tandrel/tandrel.old.exe"}},
      {"/apps/Tandrel/", std::pair<fs::path, fs::path>{"/apps/Tandrel/tandrel.update.exe", "/apps/Tandrel/tandrel.old.exe"}},
      {"tandrel.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    UpdateHooks hooks;
    hooks.program_path = [&]() -> Result<fs::path> { return c.program; };
    auto paths = update_file_paths(hooks);
    if (!c.update_and_old) {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().text(), "no program folder");
      continue;
    }
    ASSERT_TRUE(paths) << c.program;
    EXPECT_EQ(paths->program, c.program);
    EXPECT_EQ(paths->update, c.update_and_old->first);
    EXPECT_EQ(paths->old, c.update_and_old->second);
  }
  UpdateHooks unknown;
  unknown.program_path = []() -> Result<fs::path> { return fail("The specified module could not be found."); };
  EXPECT_EQ(update_file_paths(unknown).error().text(), "The specified module could not be found.");
}

TEST(UpdatePathsTest, TheRestartedProgramGetsOneAfterUpdateAndNoOfficeKey) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(update_restart_arguments({}), Args{"--after-update"});
  EXPECT_EQ(update_restart_arguments({"--after-update", "--minimized", "--after-update"}),
            (Args{"--minimized", "--after-update"}));
  EXPECT_EQ(update_restart_arguments({"--instance", "1", "--join", kKey, "--console"}),
            (Args{"--instance", "1", "--console", "--after-update"}));
  EXPECT_EQ(zeroed_mib_buffer(), std::vector<std::uint8_t>(1048576, 0));
}

// ---- The source of an update ------------------------------------------------------------

TEST(UpdateSourceTest, OnlyTheMainPcsAddressMaySendAnUpdate) {
  const IpAddr main = IpAddr::v4(192, 168, 1, 10);
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = 0xFF;
  mapped[11] = 0xFF;
  mapped[12] = 192;
  mapped[13] = 168;
  mapped[14] = 1;
  mapped[15] = 10;
  const struct {
    UpdatePolicy policy;
    IpAddr from;
    std::optional<std::string> refusal;
  } cases[] = {
      {{false, main, "Main", false}, main, std::nullopt},
      {{false, main, "Main", false}, IpAddr::v6(mapped), std::nullopt},
      {{false, main, "Main", false}, IpAddr::v4(192, 168, 1, 11),
       "this PC takes updates only from the office's main PC (Main)"},
      {{false, std::nullopt, "", false}, main,
       "this PC takes updates only from the office's main PC, and no main PC is connected to it"},
      {{true, std::nullopt, "", false}, main, "this PC is the office's main PC: it takes no update from another PC"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_source_refusal(c.policy, c.from), c.refusal) << c.from.to_string();
}

}  // namespace
}  // namespace tndl
