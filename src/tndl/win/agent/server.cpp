#include "tndl/win/agent/server.hpp"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <thread>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/security.hpp"
#include "tndl/win/capture/capture.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kServerLog{"tndl_win::agent"};
constexpr DWORD kPipeBuffer = 1'048'576;

static_assert(sizeof(INPUT) == kAgentRecordBytes, "the pipe carries the 40-byte INPUT of 64-bit Windows");

// The desk of one connection: its jobs go to the desk thread.
class QueuedDesk final : public AgentDesk {
 public:
  explicit QueuedDesk(DeskJobs jobs) : jobs_(std::move(jobs)) {}

  void play(AgentInputBatch batch) override {
    // When the desk thread has ended, the batch is dropped and reading goes on.
    (void)jobs_.send(DeskJob::input(inputs_of_batch(batch)));
  }

  std::optional<Bytes> picture(const AgentPictureRequest& r) override {
    auto [reply, answer] = unbounded_channel<std::optional<Bytes>>();
    const auto deadline = std::chrono::steady_clock::now() + kAgentPictureWait;
    if (!jobs_.send(DeskJob::capture(r.x, r.y, r.w, r.h, std::move(reply)))) return std::nullopt;
    std::optional<std::optional<Bytes>> got;
    if (answer.recv_until(deadline, got) != RecvStatus::Value || !got) return std::nullopt;
    return std::move(*got);
  }

 private:
  DeskJobs jobs_;
};

void close_desktop(HDESK d) { CloseDesktop(d); }
using UniqueDesktop = Unique<HDESK, close_desktop>;

// The desktop the desk thread works on, following the input desktop.
class DeskFollower {
 public:
  void follow() {
    UniqueDesktop input(OpenInputDesktop(0, FALSE, GENERIC_ALL));
    if (!input) return;
    wchar_t buffer[128] = {};
    DWORD needed = 0;
    std::wstring name;
    if (GetUserObjectInformationW(input.get(), UOI_NAME, buffer, sizeof buffer, &needed)) {
      name.assign(buffer, wcsnlen(buffer, std::size(buffer)));
    }
    if (held_ && name == name_) return;  // the new handle closes as it goes
    if (!SetThreadDesktop(input.get())) return;
    kServerLog.info("agent: now on the \"{}\" desktop", from_wide_lossy(name));
    held_ = std::move(input);
    name_ = std::move(name);
  }

 private:
  UniqueDesktop held_;
  std::wstring name_;
};

void delete_desk_dc(HDC dc) { DeleteDC(dc); }
using UniqueMemoryDc = Unique<HDC, delete_desk_dc>;

// A picture of the rectangle with the cursor drawn in, alpha 255; none when any step fails.
std::optional<Bytes> capture_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return std::nullopt;
  std::optional<Bytes> out;
  {
    UniqueMemoryDc memory(CreateCompatibleDC(screen));
    std::uint8_t* bits = nullptr;
    UniqueBitmap section(memory ? create_bgra_dib(memory.get(), w, h, bits) : nullptr);
    if (memory && section && bits != nullptr) {
      HGDIOBJ old = SelectObject(memory.get(), section.get());
      const BOOL copied = BitBlt(memory.get(), 0, 0, w, h, screen, x, y, SRCCOPY | CAPTUREBLT);
      if (copied) {
        draw_cursor_into_picture(memory.get(), x, y);
        GdiFlush();
        Bytes pixels(bits, bits + std::size_t(w) * std::size_t(h) * 4);
        for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
        out = std::move(pixels);
      }
      SelectObject(memory.get(), old);
    }
  }
  ReleaseDC(nullptr, screen);
  return out;
}

}  // namespace

DeskJob DeskJob::input(std::vector<INPUT> records) {
  DeskJob job;
  job.kind = Kind::Input;
  job.records = std::move(records);
  return job;
}

DeskJob DeskJob::capture(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                         Sender<std::optional<Bytes>> reply) {
  DeskJob job;
  job.kind = Kind::Capture;
  job.x = x;
  job.y = y;
  job.w = w;
  job.h = h;
  job.reply = std::move(reply);
  return job;
}

std::vector<INPUT> inputs_of_batch(const AgentInputBatch& batch) {
  std::vector<INPUT> out(batch.count());
  if (!out.empty()) std::memcpy(out.data(), batch.records.data(), out.size() * sizeof(INPUT));
  return out;
}

namespace {

// The pipe instances of one server that are open, the one waiting for a client and those of
// the client threads. While one is open the name is the agent's.
struct AgentPipeInstances {
  std::atomic<std::size_t> count{0};
};

// An instance of the agent's pipe, counted while it is open. The count drops before the
// handle closes, so that it never says an instance is open when none is.
class CountedPipeInstance {
 public:
  CountedPipeInstance(UniqueHandle pipe, std::shared_ptr<AgentPipeInstances> open)
      : pipe_(std::move(pipe)), open_(std::move(open)) {
    ++open_->count;
  }
  ~CountedPipeInstance() {
    --open_->count;
    pipe_.reset();
  }
  CountedPipeInstance(const CountedPipeInstance&) = delete;
  CountedPipeInstance& operator=(const CountedPipeInstance&) = delete;
  HANDLE get() const { return pipe_.get(); }

 private:
  UniqueHandle pipe_;
  std::shared_ptr<AgentPipeInstances> open_;
};

// One more instance of the pipe, waiting for a client. Unless the server loop holds an open
// instance while it is made (`loop_holds_one`), it is made as the first of its name: another
// process may have made the name meanwhile, and an instance made without that demand would
// join its pipe.
Result<std::unique_ptr<CountedPipeInstance>> make_agent_pipe_instance(
    const std::wstring& name, const std::shared_ptr<AgentPipeInstances>& open, bool loop_holds_one) {
  auto security = sddl_security(kAgentPipeSddl);
  if (!security) return fail(Error(ErrorKind::PermissionDenied, security.error().text()));
  SECURITY_ATTRIBUTES sa = security->attributes();
  const std::size_t all = open->count.load();
  const PipeInstanceFacts facts{loop_holds_one, loop_holds_one && all > 0 ? all - 1 : all};
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | (needs_first_pipe_instance(facts) ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE raw = CreateNamedPipeW(name.c_str(), open_mode,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa);
  if (raw == INVALID_HANDLE_VALUE) return fail(last_error());
  return std::make_unique<CountedPipeInstance>(UniqueHandle(raw), open);
}

}  // namespace

void agent_pipe_server(std::wstring name, DeskJobs jobs, PipePeerCheck check) {
  if (auto security = sddl_security(kAgentPipeSddl); !security) {
    kServerLog.error("agent: no pipe security ({})", security.error());
    return;
  }
  const auto open = std::make_shared<AgentPipeInstances>();
  std::unique_ptr<CountedPipeInstance> waiting;
  bool wait_before_making = false;
  for (;;) {
    if (!waiting) {
      // The name is taken (by a process that made it first, say a copy of this program that
      // a user started and steers): log it and try again, for as long as it takes.
      if (wait_before_making) std::this_thread::sleep_for(std::chrono::seconds(2));
      auto made = make_agent_pipe_instance(name, open, false);
      if (!made) {
        kServerLog.error("agent: cannot open the pipe {}: {}", from_wide_lossy(name), made.error());
        wait_before_making = true;
        continue;
      }
      waiting = std::move(*made);
      wait_before_making = false;
    }
    if (!ConnectNamedPipe(waiting->get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      waiting.reset();
      continue;
    }
    std::unique_ptr<CountedPipeInstance> connected = std::move(waiting);
    // The next instance is made while this one, held here, still holds the name.
    if (auto next = make_agent_pipe_instance(name, open, true)) {
      waiting = std::move(*next);
    } else {
      kServerLog.error("agent: cannot open the pipe {}: {}", from_wide_lossy(name), next.error());
      wait_before_making = true;
    }
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(connected->get(), &client)) client = 0;
    if (client == 0 || !check(client)) {
      kServerLog.warn("agent: refused a pipe client that is not Tandrel (process {})", client);
      DisconnectNamedPipe(connected->get());
      continue;
    }
    // The thread owns the instance from here; a thread that cannot start closes it.
    std::shared_ptr<CountedPipeInstance> shared(std::move(connected));
    (void)spawn_detached_thread("tndl-agent-client", [shared, jobs]() mutable {
      agent_client_thread(shared->get(), std::move(jobs));
      shared.reset();
    });
  }
}

void agent_client_thread(HANDLE pipe, DeskJobs jobs) {
  HandleStream stream(pipe);
  QueuedDesk desk(std::move(jobs));
  serve_agent_connection(stream, desk);
}

void agent_desk_thread(Receiver<DeskJob> jobs) {
  DeskFollower desk;
  while (auto job = jobs.recv()) {
    desk.follow();
    if (job->kind == DeskJob::Kind::Input) {
      if (!job->records.empty()) {
        SendInput(static_cast<UINT>(job->records.size()), job->records.data(), sizeof(INPUT));
      }
      continue;
    }
    // A requester that stopped waiting drops the picture.
    (void)job->reply.send(capture_rect(job->x, job->y, job->w, job->h));
  }
}

}  // namespace tndl::win
