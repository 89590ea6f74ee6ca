#pragma once
// The Windows clipboard, watched and written by one thread of its own ("tndl-clipboard") with
// a message-only window: every change another program makes becomes
// PlatformEvent::ClipboardChanged, and the engine's writes (text from another PC, or the list
// of fetched files) are queued to that thread, which never reports them back.

#include <cstdint>

#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/engine/events.hpp"
#include "tndl/proto/base/chan.hpp"
#include "tndl/proto/base/error.hpp"

namespace tndl::win {

// What WinPlatform keeps of the clipboard thread: where write requests go and whom to wake.
struct ClipboardLink {
  Sender<ClipboardData> requests;
  std::uint32_t thread_id = 0;
};

// The thread message that says write requests are waiting (WM_APP + 10).
inline constexpr std::uint32_t kClipboardMsgWrite = 0x800A;

// Starts the clipboard thread once per process and waits until its window listens; a second
// call fails with "clipboard already started".
Result<ClipboardLink> start_clipboard(EventSender events);

// Queues a write and wakes the clipboard thread; never waits for the clipboard.
void request_clipboard_write(const ClipboardLink& link, ClipboardData data);

}  // namespace tndl::win
