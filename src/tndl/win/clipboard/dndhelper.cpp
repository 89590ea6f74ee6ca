#include "tndl/win/clipboard/dndhelper.hpp"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/base/repeated.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/os/random.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/clipboard/dnd.hpp"
#include "tndl/win/clipboard/files.hpp"

namespace tndl::win {
namespace {

constexpr LogTarget kDndHelperLog{"tndl_win::dndhelper"};
// How many times a helper came up: the retry loop tells a cycle that worked by it.
std::atomic<std::uint64_t> g_helper_ups{0};
constexpr auto kConnectLimit = std::chrono::seconds(15);
constexpr auto kSecretLimit = std::chrono::seconds(5);
// The secret line is 32 hexadecimal digits; anything much longer is not the helper.
constexpr std::size_t kSecretLineMax = 256;

std::wstring pipe_name(const std::string& id) { return L"\\\\.\\pipe\\tandrel-dnd-" + to_wide(id); }

std::string random_hex32() {
  std::array<std::uint8_t, 16> bytes{};
  os_random_or_die(bytes);
  std::array<std::uint32_t, 4> words{};
  for (std::size_t i = 0; i < 16; ++i) words[i / 4] |= static_cast<std::uint32_t>(bytes[i]) << (8 * (i % 4));
  return helper_secret(words);
}

// ---- the helper process ----

// Reads the secret line from the app's pipe; only the process the app started may read it.
Result<std::string> read_secret_from_pipe(const std::string& pipe_id) {
  const std::wstring name = pipe_name(pipe_id);
  if (!WaitNamedPipeW(name.c_str(), 15000)) return fail(last_error());
  UniqueHandle pipe(CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (pipe.get() == INVALID_HANDLE_VALUE) {
    pipe.release();
    return fail(last_error());
  }
  std::string secret;
  char buf[64];
  while (secret.find('\n') == std::string::npos && secret.size() < 128) {
    DWORD got = 0;
    if (!ReadFile(pipe.get(), buf, sizeof buf, &got, nullptr) || got == 0) break;
    secret.append(buf, got);
  }
  const auto nl = secret.find('\n');
  if (nl == std::string::npos) return fail("the app gave no secret");
  secret.resize(nl);
  return secret;
}

[[noreturn]] void end_helper(int code) {
  log_flush();
  ExitProcess(static_cast<UINT>(code));
}

void watch_parent_process(std::uint32_t app_pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, app_pid);
  if (h != nullptr) WaitForSingleObject(h, INFINITE);
  end_helper(0);
}

// The helper's way to write to the app: the report thread and the threads of the shell's work
// each write whole lines under its lock. A write that fails ends the helper: the link is gone.
struct HelperWriter {
  std::mutex mu;
  Socket socket;

  void write(std::string_view line) {
    std::lock_guard lock(mu);
    if (!socket.send_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))) end_helper(0);
  }
};

void write_helper_events(const std::shared_ptr<HelperWriter>& writer, Receiver<EngineEvent> events) {
  while (auto event = events.recv()) {
    const auto* platform = std::get_if<EngineEvent::Platform>(&*event);
    if (platform == nullptr) continue;
    std::string line;
    if (const auto* caught = std::get_if<PlatformEvent::FilesCaught>(&platform->event)) {
      from_helper::Caught c;
      for (const auto& p : caught->paths) c.paths.push_back(units_of(p));
      std::vector<std::u16string> left_out;
      line = helper_line(FromHelper(std::move(c)), &left_out);
      for (const auto& u : left_out) {
        kDndHelperLog.warn("a caught file whose name cannot be sent was left out: {}", string_from_wide(u));
      }
    } else if (const auto* ended = std::get_if<PlatformEvent::FileDragEnded>(&platform->event)) {
      line = helper_line(FromHelper(from_helper::Ended{ended->dropped, ended->moved}));
    } else {
      continue;
    }
    writer->write(line);
  }
  std::lock_guard lock(writer->mu);
  writer->socket.close();
}

// The shell's work that the app asks for, each job on a thread of its own, answered when done:
// this process has the user's rights alone, whatever threads the shell uses.
void start_recycle_job(const std::shared_ptr<HelperWriter>& writer, to_helper::Recycle order) {
  const std::uint64_t job = order.job;
  auto answer = [writer, job](const Status& st) {
    writer->write(helper_line(FromHelper(
        from_helper::Recycled{job, st ? std::nullopt : std::optional<std::string>(st.error().text())})));
  };
  auto started = spawn_detached_thread("tndl-recycle", [answer, order = std::move(order)] {
    std::vector<std::filesystem::path> paths;
    for (const auto& u : order.paths) paths.push_back(path_of_units(u));
    answer(recycle_here(paths));
  });
  if (!started) answer(started);
}

void start_thumb_job(const std::shared_ptr<HelperWriter>& writer, to_helper::MakeThumb order) {
  auto started = spawn_detached_thread("tndl-thumb", [writer, order = std::move(order)] {
    writer->write(helper_line(FromHelper(from_helper::Thumb{order.job, thumbnail_here(path_of_units(order.path))})));
  });
  if (!started) writer->write(helper_line(FromHelper(from_helper::Thumb{order.job, std::nullopt})));
}

// ---- the app's side ----

struct HelperLink {
  std::mutex mu;
  std::optional<Socket> socket;  // the write end while a helper is linked
};

std::atomic<HelperLink*> g_link{nullptr};
std::atomic<std::uint64_t> g_next_drag{1};

HelperLink& helper_link() {
  static HelperLink link;
  g_link.store(&link);
  return link;
}

// The jobs of the shell's work that wait for the helper's answer, and whether a helper is linked.
struct HelperJobs {
  struct Slot {
    bool settled = false;
    std::optional<FromHelper> answer;  // none: the link ended first
  };
  std::mutex mu;
  std::condition_variable cv;
  bool linked = false;
  std::uint64_t next = 1;
  std::map<std::uint64_t, Slot> waiting;
};

HelperJobs& helper_jobs() {
  static HelperJobs jobs;
  return jobs;
}

// A helper was linked, or its link ended: then every job that waits is settled without an answer.
void helper_jobs_linked(bool linked) {
  HelperJobs& jobs = helper_jobs();
  {
    std::lock_guard lock(jobs.mu);
    jobs.linked = linked;
    if (!linked) {
      for (auto& [job, slot] : jobs.waiting) slot.settled = true;
    }
  }
  jobs.cv.notify_all();
}

// The helper's answer to a job; one nobody waits for (late, or never asked) is dropped.
void settle_helper_job(std::uint64_t job, FromHelper answer) {
  HelperJobs& jobs = helper_jobs();
  {
    std::lock_guard lock(jobs.mu);
    auto it = jobs.waiting.find(job);
    if (it == jobs.waiting.end() || it->second.settled) return;
    it->second.answer = std::move(answer);
    it->second.settled = true;
  }
  jobs.cv.notify_all();
}

// Sends the order that `order` makes for a new job's number and waits for the answer, until
// `deadline` when there is one.
Result<FromHelper> ask_helper(const std::function<ToHelper(std::uint64_t)>& order,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  HelperJobs& jobs = helper_jobs();
  std::uint64_t job = 0;
  {
    std::lock_guard lock(jobs.mu);
    job = jobs.next++;
    jobs.waiting[job];  // before the order goes, so that no answer comes before its slot
  }
  const auto forget = [&] {
    std::lock_guard lock(jobs.mu);
    jobs.waiting.erase(job);
  };
  if (!write_helper_message(order(job))) {
    forget();
    return fail("the order could not be sent to the file-drag helper");
  }
  std::unique_lock lock(jobs.mu);
  const auto settled = [&] { return jobs.waiting[job].settled; };
  if (deadline) {
    if (!jobs.cv.wait_until(lock, *deadline, settled)) {
      jobs.waiting.erase(job);
      return fail(Error(ErrorKind::TimedOut, "the file-drag helper did not answer in time"));
    }
  } else {
    jobs.cv.wait(lock, settled);
  }
  auto answer = std::move(jobs.waiting[job].answer);
  jobs.waiting.erase(job);
  if (!answer) return fail("the link to the file-drag helper ended before it answered");
  return std::move(*answer);
}

void drop_link_socket() {
  if (HelperLink* link = g_link.load()) {
    std::lock_guard lock(link->mu);
    if (link->socket) link->socket->shutdown_both();
    link->socket.reset();
  }
}

// A security descriptor that lets only this Windows user and the system open the pipe.
struct PipeSecurity {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~PipeSecurity() {
    if (sd != nullptr) LocalFree(sd);
  }
};

Status make_pipe_security(PipeSecurity& out) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(last_error());
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buf(size == 0 ? 1 : size);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return fail(last_error());
  LPWSTR sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) return fail(last_error());
  const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.sd, nullptr)) {
    return fail(last_error());
  }
  return {};
}

Result<UniqueHandle> create_secret_pipe(const std::string& pipe_id) {
  PipeSecurity security;
  if (auto st = make_pipe_security(security); !st) return fail(st.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, security.sd, FALSE};
  HANDLE h = CreateNamedPipeW(pipe_name(pipe_id).c_str(),
                              PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 256, 256, 0, &sa);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error());
  return UniqueHandle(h);
}

// Waits for the helper on the pipe, makes sure it is the process that was started, and writes
// the secret for it.
Status hand_over_secret(HANDLE pipe, std::uint32_t pid, const std::string& secret) {
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return fail(last_error());
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  if (!ConnectNamedPipe(pipe, &ov)) {
    const DWORD e = GetLastError();
    if (e == ERROR_IO_PENDING) {
      if (WaitForSingleObject(event.get(), static_cast<DWORD>(kConnectLimit.count() * 1000)) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        return fail("the helper did not ask for its secret");
      }
      DWORD ignored = 0;
      if (!GetOverlappedResult(pipe, &ov, &ignored, FALSE)) return fail(last_error());
    } else if (e != ERROR_PIPE_CONNECTED) {
      return fail(error_of(e));
    }
  }
  ULONG client = 0;
  if (!GetNamedPipeClientProcessId(pipe, &client)) return fail(last_error());
  if (client != pid) return fail("a program other than the helper asked for its secret");
  const std::string line = secret + "\n";
  ResetEvent(event.get());
  OVERLAPPED wov{};
  wov.hEvent = event.get();
  DWORD written = 0;
  if (!WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &written, &wov)) {
    if (GetLastError() != ERROR_IO_PENDING) return fail(last_error());
    if (WaitForSingleObject(event.get(), 5000) != WAIT_OBJECT_0) {
      CancelIo(pipe);
      return fail("the helper did not take its secret");
    }
    if (!GetOverlappedResult(pipe, &wov, &written, FALSE)) return fail(last_error());
  }
  return {};
}

// The process that owns the client end of a loopback connection to this listener; none when
// the system cannot tell.
std::optional<std::uint32_t> connection_owner(const SocketAddr& client, std::uint16_t listen_port) {
  ULONG size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<std::uint8_t> buf(size + 1024);
    size = static_cast<ULONG>(buf.size());
    const DWORD r = GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (r == ERROR_INSUFFICIENT_BUFFER) continue;
    if (r != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) == client.port() &&
          ntohl(row.dwLocalAddr) == client.ip().v4_value() &&
          ntohs(static_cast<u_short>(row.dwRemotePort)) == listen_port) {
        if (row.dwOwningPid == 0) return std::nullopt;  // the system does not say
        return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The next connection by `deadline`.
Result<std::pair<Socket, SocketAddr>> accept_by(const Socket& listener, Deadline deadline) {
  while (true) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<SOCKET>(listener.native()), &set);
    timeval tv{0, 50000};
    const int n = select(0, &set, nullptr, nullptr, &tv);
    if (n == SOCKET_ERROR) return fail(Error::last_socket());
    if (n > 0) return listener.accept();
    if (std::chrono::steady_clock::now() >= deadline) return fail(Error(ErrorKind::TimedOut, "nobody connected in time"));
  }
}

void send_helper_event(const EventSender& events, PlatformEvent event) { events.send(EngineEvent::Platform{std::move(event)}); }

// ---- the Ready of one Lift ----

// Lets the ready thread go on only once its Lift is written, so that a Ready never precedes
// the Lift it belongs to, and no thread is left behind when the Lift is not written.
struct LiftGate {
  std::mutex mu;
  std::condition_variable cv;
  int state = 0;  // 0 waiting, 1 written, 2 not written
  void open(int s) {
    {
      std::lock_guard lock(mu);
      state = s;
    }
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return state != 0; });
    return state == 1;
  }
};

}  // namespace

Status run_dnd_helper(std::uint16_t port, const std::string& pipe_id, std::uint32_t app_pid) {
  if (app_pid != 0) {
    if (auto t = spawn_thread("tndl-dnd-watch", [app_pid] { watch_parent_process(app_pid); })) t->detach();
  }
  auto secret = read_secret_from_pipe(pipe_id);
  if (!secret) return fail(secret.error());
  auto socket = Socket::tcp_connect(SocketAddr(IpAddr::loopback_v4(), port), kConnectLimit);
  if (!socket) return fail(socket.error());
  // The app sends its orders as soon as the helper has proved itself: the drag windows must
  // exist by then, or the first catch and drag would be answered as failed without a try.
  auto [tx, rx] = unbounded_channel<EngineEvent>();
  drag_flags().helper_mode.store(true);
  start_file_drag_thread(tx);
  (void)wait_file_drag_windows();  // without them, orders are answered as failed, as in the app
  const std::string first = *secret + "\n";
  if (auto st = socket->send_all(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size())); !st) {
    return fail(st.error());
  }
  auto clone = socket->try_clone();
  if (!clone) return fail(clone.error());
  auto writer = std::make_shared<HelperWriter>();
  writer->socket = std::move(*clone);
  if (auto t = spawn_thread("tndl-dnd-report", [writer, r = std::move(rx)]() mutable {
        write_helper_events(writer, std::move(r));
      })) {
    t->detach();
  }
  tx = EventSender();  // the drag module holds the only sender from here on

  LatestLift current;
  LineReader reader(*socket);
  while (true) {
    auto line = reader.read_line();
    if (!line) return fail(line.error());
    if (!*line) return {};
    auto message = parse_to_helper(**line);
    if (!message) continue;
    if (const auto* c = std::get_if<to_helper::Catch>(&*message)) {
      post_catch(c->x, c->y);
    } else if (auto* l = std::get_if<to_helper::Lift>(&*message)) {
      drag_request::Files files;
      for (const auto& u : l->paths) files.paths.push_back(path_of_units(u));
      files.thumb = std::move(l->thumb);
      files.ready = current.lift(l->drag);
      post_drag_request(l->x, l->y, std::move(files));
    } else if (auto* t = std::get_if<to_helper::Text>(&*message)) {
      post_drag_request(t->x, t->y, drag_request::Text{std::move(t->text)});
    } else if (const auto* r = std::get_if<to_helper::Ready>(&*message)) {
      // A late Ready of an earlier drag must not settle the drag that runs now.
      (void)current.ready(*r);
    } else if (auto* recycle = std::get_if<to_helper::Recycle>(&*message)) {
      start_recycle_job(writer, std::move(*recycle));
    } else if (auto* thumb = std::get_if<to_helper::MakeThumb>(&*message)) {
      start_thumb_job(writer, std::move(*thumb));
    } else if (drag_flags().armed.load()) {
      drag_flags().cancel.exchange(true);
    }
  }
}

Status run_dnd_link_cycle(const EventSender& events, const HelperStarter& start) {
  auto listener = Socket::tcp_listen(SocketAddr(IpAddr::loopback_v4(), 0), 1);
  if (!listener) return fail(listener.error());
  auto local = listener->local_addr();
  if (!local) return fail(local.error());
  const std::string secret = random_hex32();
  const std::string pipe_id = random_hex32();
  auto pipe = create_secret_pipe(pipe_id);
  if (!pipe) return fail(pipe.error());
  auto pid = start(fmt::format("--dnd-helper {} {} {}", local->port(), pipe_id, GetCurrentProcessId()));
  if (!pid) return fail(pid.error());
  if (auto st = hand_over_secret(pipe->get(), *pid, secret); !st) return fail(st.error());

  auto accepted = accept_by(*listener, std::chrono::steady_clock::now() + kConnectLimit);
  if (!accepted) return fail(accepted.error());
  auto& [socket, peer] = *accepted;
  // Only the started process was given the secret (the pipe checked who read it); where the
  // system also names the owner of the connection, it must be that process as well.
  if (auto owner = connection_owner(peer, local->port()); owner && *owner != *pid) {
    return fail("a program other than the helper connected");
  }
  auto reading = socket.try_clone();
  if (!reading) return fail(reading.error());
  LineReader reader(*reading);
  // Until the secret is proven, whoever connected may send neither much nor slowly.
  auto first = reader.read_line_by(kSecretLineMax, std::chrono::steady_clock::now() + kSecretLimit);
  if (!first) return fail(first.error());
  if (!*first || !secret_line_matches(**first, secret)) return fail("a program without the secret connected");
  (void)reading->set_recv_timeout(std::nullopt);
  pipe->reset();

  HelperLink& link = helper_link();
  {
    std::lock_guard lock(link.mu);
    if (link.socket) link.socket->shutdown_both();
    link.socket = std::move(socket);
  }
  struct DropOnExit {
    ~DropOnExit() {
      drop_link_socket();
      helper_jobs_linked(false);
    }
  } drop_on_exit;
  helper_jobs_linked(true);
  kDndHelperLog.info("file-drag helper is up (the app is elevated: dragging files runs in it)");
  g_helper_ups.fetch_add(1);
  while (true) {
    auto line = reader.read_line();
    if (!line) return fail(line.error());
    if (!*line) return {};
    auto message = parse_from_helper(**line);
    if (!message) continue;
    if (const auto* caught = std::get_if<from_helper::Caught>(&*message)) {
      // The helper runs with fewer rights than the app: what it names is checked here.
      PlatformEvent::FilesCaught files;
      for (const auto& u : caught->paths) {
        if (caught_path_acceptable(u)) {
          files.paths.push_back(path_of_units(u));
        } else {
          kDndHelperLog.warn("the file-drag helper named a file that is not a plain full path: {}", string_from_wide(u));
        }
      }
      send_helper_event(events, std::move(files));
    } else if (const auto* ended = std::get_if<from_helper::Ended>(&*message)) {
      send_helper_event(events, PlatformEvent::FileDragEnded{ended->dropped, ended->moved});
    } else if (auto* recycled = std::get_if<from_helper::Recycled>(&*message)) {
      settle_helper_job(recycled->job, std::move(*recycled));
    } else if (auto* thumb = std::get_if<from_helper::Thumb>(&*message)) {
      // The helper runs with fewer rights than the app: a picture is taken only in the shape the
      // shell gives one.
      if (thumb->thumb && !thumb_fits(*thumb->thumb)) {
        kDndHelperLog.warn("the file-drag helper gave a picture of {} x {} pixels in {} bytes: left out",
                           thumb->thumb->width, thumb->thumb->height, thumb->thumb->bgra.size());
        thumb->thumb.reset();
      }
      settle_helper_job(thumb->job, std::move(*thumb));
    }
  }
}

void spawn_dnd_link_thread(EventSender events) {
  static std::once_flag once;
  std::call_once(once, [&] {
    (void)helper_link();
    auto t = spawn_thread("tndl-dnd-link", [events = std::move(events)] {
      // A helper that cannot be started (no desktop shell, for one) fails alike every 5 s:
      // logged when that starts and when the helper is up again, not at every try.
      RepeatedFailure failing(kDndHelperLog, Level::Info);
      while (true) {
        const std::uint64_t ups = g_helper_ups.load();
        auto st = run_dnd_link_cycle(events, start_dnd_helper);
        if (g_helper_ups.load() != ups) {
          failing.worked([](std::uint64_t n) { kDndHelperLog.info("file-drag helper: up again after {} failed tries", n); });
        }
        if (!st) failing.failed(fmt::format("file-drag helper: {}", st.error()));
        std::this_thread::sleep_for(std::chrono::seconds(5));
      }
    });
    if (t) t->detach();
  });
}

bool write_helper_message(const ToHelper& message) {
  HelperLink* link = g_link.load();
  if (link == nullptr) return false;
  std::lock_guard lock(link->mu);
  if (!link->socket) return false;
  const auto line = helper_line(message);
  if (!line) return false;
  if (!link->socket->send_all(std::span(reinterpret_cast<const std::uint8_t*>(line->data()), line->size()))) {
    link->socket->shutdown_both();
    link->socket.reset();
    return false;
  }
  return true;
}

void close_dnd_helper_link() { drop_link_socket(); }

bool wait_dnd_helper_linked(std::chrono::steady_clock::time_point deadline) {
  HelperJobs& jobs = helper_jobs();
  std::unique_lock lock(jobs.mu);
  return jobs.cv.wait_until(lock, deadline, [&] { return jobs.linked; });
}

Status recycle_in_helper(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::u16string> units;
  for (const auto& p : paths) units.push_back(units_of(p));
  auto answer = ask_helper([&](std::uint64_t job) { return ToHelper(to_helper::Recycle{job, units}); }, std::nullopt);
  if (!answer) return fail(answer.error());
  const auto* recycled = std::get_if<from_helper::Recycled>(&*answer);
  if (recycled == nullptr) return fail("the file-drag helper answered with something else");
  if (recycled->error) return fail(*recycled->error);
  return {};
}

std::optional<FileThumb> thumbnail_in_helper(const std::filesystem::path& path,
                                             std::chrono::steady_clock::time_point deadline) {
  const std::u16string units = units_of(path);
  auto answer = ask_helper([&](std::uint64_t job) { return ToHelper(to_helper::MakeThumb{job, units}); }, deadline);
  if (!answer) return std::nullopt;
  auto* thumb = std::get_if<from_helper::Thumb>(&*answer);
  if (thumb == nullptr) return std::nullopt;
  return std::move(thumb->thumb);
}

bool dnd_helper_linked() {
  HelperLink* link = g_link.load();
  if (link == nullptr) return false;
  std::lock_guard lock(link->mu);
  return link->socket.has_value();
}

bool spawn_dnd_ready_thread(std::int32_t x, std::int32_t y, std::vector<std::filesystem::path> paths,
                            DragReadyPtr ready, std::optional<FileThumb> thumb) {
  const std::uint64_t drag = g_next_drag.fetch_add(1);
  auto gate = std::make_shared<LiftGate>();
  auto started = spawn_detached_thread("tndl-dnd-ready", [gate, ready, drag] {
    if (!gate->wait()) return;
    const DragReady::State state = ready->wait();
    (void)write_helper_message(to_helper::Ready{state == DragReady::State::Ready, drag});
  });
  if (!started) {
    kDndHelperLog.warn("the file drag stays in the app: {}", started.error());
    return false;
  }
  to_helper::Lift lift{x, y, {}, std::move(thumb), drag};
  for (const auto& p : paths) lift.paths.push_back(units_of(p));
  const bool written = write_helper_message(lift);
  gate->open(written ? 1 : 2);
  return written;
}

Result<UniqueHandle> shell_user_token() {
  HWND shell = GetShellWindow();
  if (shell == nullptr) return fail("no desktop shell to start the helper from");
  DWORD shell_pid = 0;
  GetWindowThreadProcessId(shell, &shell_pid);
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shell_pid));
  if (!process) return fail(last_error());
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY, &raw)) {
    return fail(last_error());
  }
  UniqueHandle shell_token(raw);
  HANDLE dup = nullptr;
  if (!DuplicateTokenEx(shell_token.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &dup)) {
    return fail(last_error());
  }
  return UniqueHandle(dup);
}

Result<std::uint32_t> start_dnd_helper(const std::string& args) {
  auto token = shell_user_token();
  if (!token) return fail(token.error());
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  std::wstring command = L"\"" + exe->native() + L"\" " + to_wide(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessWithTokenW(token->get(), LOGON_WITH_PROFILE, nullptr, command.data(), CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi)) {
    return fail(last_error());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<std::uint32_t>(pi.dwProcessId);
}

Status start_with_shell_token(const SpawnCommand& command) {
  auto token = shell_user_token();
  if (!token) return fail(token.error());
  return start_with_token(*token, command);
}

Status start_with_token(const UniqueHandle& token, const SpawnCommand& command) {
  const std::wstring& program = command.program.native();
  if (program.empty() || program.find(L'"') != std::wstring::npos || program.find(L'\0') != std::wstring::npos) {
    return fail(Error::invalid_input("the program's path cannot be passed on"));
  }
  if (command.input && command.input->size() > kMaxSpawnInput) {
    return fail(Error::invalid_input("the input for the program is too long"));
  }
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : command.args) {
    if (arg.find('\0') != std::string::npos || !is_valid_utf8(arg)) {
      return fail(Error::invalid_input("an argument of the program cannot be passed on"));
    }
    line += L' ';
    line += to_wide(quote_windows_arg(arg, true));
  }
  std::optional<std::wstring> environment;
  if (!command.env.empty()) {
    for (const auto& change : command.env) {
      const bool bad_name =
          change.name.empty() || change.name.find_first_of(std::string_view("=\0", 2)) != std::string::npos;
      if (bad_name || (change.value && change.value->find('\0') != std::string::npos)) {
        return fail(Error::invalid_input("an environment variable for the program cannot be passed on"));
      }
    }
    environment = process_detail::this_environment_with(command.env);
    if (!environment) return fail(Error::invalid_input("an environment variable for the program cannot be passed on"));
  }

  // The input waits in a pipe whose read end becomes the program's standard input; it fits the
  // pipe's buffer, so writing it all before the start never blocks. The system's service that
  // starts a program with another token hands the standard handles on.
  UniqueHandle input_read;
  if (command.input) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, static_cast<DWORD>(2 * kMaxSpawnInput))) return fail(last_error());
    input_read = UniqueHandle(read_end);
    UniqueHandle writer(write_end);
    DWORD written = 0;
    if (!command.input->empty() &&
        (!WriteFile(writer.get(), command.input->data(), static_cast<DWORD>(command.input->size()), &written, nullptr) ||
         written != command.input->size())) {
      return fail(last_error());
    }
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (input_read) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = input_read.get();
    si.hStdOutput = nullptr;
    si.hStdError = nullptr;
  }
  DWORD flags = CREATE_NO_WINDOW;
  if (environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessWithTokenW(token.get(), LOGON_WITH_PROFILE, program.c_str(), line.data(), flags,
                               environment ? environment->data() : nullptr, nullptr, &si, &pi)) {
    return fail(last_error());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

Status start_as_user(const SpawnCommand& command, const UserStartRoutes& routes) {
  if (routes.elevated()) return routes.with_shell_token(command);
  return routes.directly(command);
}

Status start_program_as_user(const SpawnCommand& command) {
  return start_as_user(command, UserStartRoutes{is_elevated, start_with_shell_token, spawn_detached});
}

}  // namespace tndl::win
