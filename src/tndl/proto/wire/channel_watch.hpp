#pragma once
// For tests: what widens and watches the hand-over between a channel half and its helper
// thread (the hooks beside set_claim_hook in channel.hpp).

#include <chrono>
#include <string>

namespace tndl::channel_detail {

// A function the caller calls when it has posted a fragment, before it wakes the helper, so
// that a test can make the wake come late; none (the default) for no call.
void set_post_hook(void (*hook)());

// A function a helper calls when a fragment it opens for the caller's room proved authentic,
// before it takes the right to write it there, so that a test can hold the helper back at that
// moment; none (the default) for no call.
void set_place_hook(void (*hook)());

// How long a half that goes away waits for its helper to end before it hands `report` a line
// saying what the helper is doing; it then waits on as before. None (the default) waits
// without a word.
using HelperStopReport = void (*)(const std::string& line);
void set_helper_stop_watch(std::chrono::milliseconds after, HelperStopReport report);

}  // namespace tndl::channel_detail
