#pragma once
// Test helper: one filled value of every message kind, for round trips and for tests of the
// code that sends and receives them. Values use every field, with non-default contents
// (negative and large numbers, non-ASCII texts, present optionals, several list items).

#include <vector>

#include "tndl/proto/wire/msg.hpp"

namespace tndl::testing {

// Exactly one message of each kind, in tag order: sample_msgs()[t].tag() == t.
std::vector<Msg> sample_msgs();

// Building blocks of the samples, for tests that need one record.
Layout sample_layout();
FilesInfo sample_files_info();
PcState sample_pc_state();

}  // namespace tndl::testing
