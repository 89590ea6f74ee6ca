#pragma once
// The agent's serving threads. "tndl-agent-pipe" accepts connections to the agent pipe and
// refuses every process that is not this program; one "tndl-agent-client" per accepted app
// process reads its frames; the one "tndl-agent-desk" thread does the work on whatever desktop
// has the input now (the user's, the lock screen, the sign-in screen, an elevation prompt):
// it plays input batches and copies rectangles of the screen. All input and pictures of the
// agent, those of its own engine included, go through that one thread, in arrival order.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tndl/proto/base/chan.hpp"
#include "tndl/win/link/pipe.hpp"

namespace tndl::win {

// A job for the desk thread: records to play as one SendInput batch, or a picture of a
// rectangle (sides 1 to 16,384), w × h BGRA pixels with alpha 255, rows top to bottom, or
// none, sent once on `reply`.
struct DeskJob {
  enum class Kind : std::uint8_t { Input, Capture };
  Kind kind = Kind::Input;
  std::vector<INPUT> records;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  Sender<std::optional<Bytes>> reply;

  static DeskJob input(std::vector<INPUT> records);
  static DeskJob capture(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                         Sender<std::optional<Bytes>> reply);
};
using DeskJobs = Sender<DeskJob>;

// The records of a frame, as SendInput takes them.
std::vector<INPUT> inputs_of_batch(const AgentInputBatch& batch);

// Body of "tndl-agent-pipe": serves the pipe `name` for the whole process (ends only when its
// security descriptor cannot be made). `check` decides about each client process. The pipe
// belongs to SYSTEM; its first instance is made only as the first of its name, and while
// another process holds the name it logs and tries again every 2 s.
void agent_pipe_server(std::wstring name, DeskJobs jobs, PipePeerCheck check);

// Body of "tndl-agent-client": serves one accepted connection until it ends; the caller
// closes it then.
void agent_client_thread(HANDLE pipe, DeskJobs jobs);

// Body of "tndl-agent-desk": does the jobs in arrival order until every sender is gone.
void agent_desk_thread(Receiver<DeskJob> jobs);

// How long a client waits for a picture.
inline constexpr std::chrono::seconds kAgentPictureWait{3};

}  // namespace tndl::win
