// Fuzz target: the texts setup reads from outside (its command line, a typed install folder,
// the delete-at-restart list, an install log, a task's XML, a service's command line) never
// crash it (a log line may leave an empty step); a quoted argument reads back as itself by Windows' command-line rules; a folder
// the written-form rules accept names a drive; the delete-at-restart list only ever loses
// pairs. The first byte chooses the reader, the rest is its text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "tndl/app/setup/portable/folder_check.hpp"
#include "tndl/app/setup/portable/install_rules.hpp"
#include "tndl/app/setup/portable/options.hpp"
#include "tndl/app/setup/portable/wizard_logic.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

// One argument (not the program name) as Windows' command-line rules read it back.
std::vector<std::string> split_windows_args(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tndl::app::setup;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      std::vector<std::string> args(1);
      for (char c : text) {
        if (c == '\0') {
          args.emplace_back();
        } else {
          args.back().push_back(c);
        }
      }
      auto parsed = parse_setup_args(args);
      if (auto* e = std::get_if<std::string>(&parsed)) check(!e->empty(), "an empty refusal");
      (void)setup_role(args, "tandrel-setup");
      check(split_windows_args(command_line_of(args)) == args, "the quoted arguments read back as others");
      break;
    }
    case 1: {
      const auto refusal = check_folder_name(text, "C:\\Windows", "C:\\Users");
      if (!refusal) check(drive_text(text).has_value(), "an accepted folder without a drive");
      (void)product_folder_path(text);
      (void)normalized_path_text(text);
      (void)free_on_label(text);
      break;
    }
    case 2: {
      std::u16string units(text.size() / 2, u'\0');
      for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(static_cast<std::uint8_t>(text[2 * i]) | static_cast<std::uint8_t>(text[2 * i + 1]) << 8);
      }
      if (auto kept = pending_renames_without(units, "C:\\Program Files\\Tandrel")) {
        check(kept->size() <= units.size() + 1, "the list grew");
      }
      break;
    }
    case 3: {
      if (auto step = step_from_log(text); step && !step->empty()) {
        check(step->front() != ' ' && step->back() != ' ', "a step with spaces at its ends");
      }
      break;
    }
    case 4: (void)task_command(text); break;
    default: {
      if (auto path = service_program_path(text)) check(!path->empty(), "an empty program path");
      break;
    }
  }
  return 0;
}
