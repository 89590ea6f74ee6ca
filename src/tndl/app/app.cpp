#include "tndl/app/app.hpp"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "tndl/app/gui/app.hpp"
#include "tndl/app/gui/portable/icon.hpp"
#include "tndl/app/gui/preview.hpp"
#include "tndl/app/gui/theme.hpp"
#include "tndl/app/gui/window.hpp"
#include "tndl/app/portable/cli.hpp"
#include "tndl/app/portable/start_paths.hpp"
#include "tndl/app/portable/store_rules.hpp"
#include "tndl/app/setup/install.hpp"
#include "tndl/app/setup/portable/options.hpp"
#include "tndl/app/setup/setup.hpp"
#include "tndl/app/setup/system.hpp"
#include "tndl/app/setup/wizard.hpp"
#include "tndl/app/tools.hpp"
#include "tndl/core/engine/engine.hpp"
#include "tndl/core/net/net.hpp"
#include "tndl/core/settings/logbuf.hpp"
#include "tndl/core/update/hooks.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/os/clock.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/proto/os/thread.hpp"
#include "tndl/win/agent/agent.hpp"
#include "tndl/win/agent/folder.hpp"
#include "tndl/win/agent/portable/agent_logic.hpp"
#include "tndl/win/agent/service.hpp"
#include "tndl/win/base/integrity.hpp"
#include "tndl/win/base/known_folders.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/base/security.hpp"
#include "tndl/win/base/win_util.hpp"
#include "tndl/win/capture/capture.hpp"
#include "tndl/win/clipboard/dndhelper.hpp"
#include "tndl/win/input/hook.hpp"
#include "tndl/win/input/portable/hook_logic.hpp"
#include "tndl/win/install/package.hpp"
#include "tndl/win/install/sign.hpp"
#include "tndl/win/link/link.hpp"
#include "tndl/win/platform/platform.hpp"
#include "tndl/win/platform/wstream.hpp"
#include "tndl/win/setup/task.hpp"
#include "tndl/win/tray/running_copy.hpp"
#include "tndl/win/tray/tray.hpp"
#include "tndl/win/viewer/viewer_window.hpp"
#include "tndl/win/windows/hide.hpp"
#include "tndl/win/windows/window_changes.hpp"

namespace tndl::app {
namespace {

constexpr LogTarget kAppLog{"tandrel"};
constexpr std::string_view kPartNotYet = "this part comes with a later version of Tandrel";

using namespace std::chrono_literals;

std::optional<std::filesystem::path> env_path(const wchar_t* name) {
  auto value = win::env_value(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}


bool engine_ended(const NativeThread& t) { return !t.joinable() || t.finished(); }

// Waits for the 6-digit code the engine shows and writes it to the file, for the phone tests.
void test_phone_code_thread(std::filesystem::path file, StatusHandle status) {
  for (int check = 0; check < 100; ++check) {
    if (check > 0) std::this_thread::sleep_for(100ms);
    std::optional<std::string> code;
    {
      std::lock_guard lock(status->mu);
      if (status->value.code) code = status->value.code->code;
    }
    if (!code) continue;
    if (auto st = write_private_file(file, *code); !st) {
      kAppLog.error("--test-phone-code: cannot write {}: {}", path_display(file), st.error());
    }
    return;
  }
  kAppLog.error("--test-phone-code: no code came up");
}

// The options that go to the engine as commands once it runs.
void send_start_commands(const CliOptions& o, EngineHandle& engine) {
  auto send = [&](Command c) { (void)engine.events.send(EngineEvent{EngineEvent::Command{std::move(c)}}); };
  if (o.join) {
    // The key itself is never logged: the line says only that it is not one.
    const std::optional<std::string> shown = engine.status->copy().office_key;
    const auto normal = parse_office_key(*o.join);
    if (!normal) {
      kAppLog.error("--join: that is not a valid office key");
    } else if (normal != shown) {
      send(Command::SetOfficeKey{*normal});
    }
  }
  if (o.make_main) send(Command::MakeMain{engine.status->copy().node});
  for (const SocketAddr& address : o.connect) send(Command::Connect{address});
  if (o.test_phone_code) {
    if (o.dry_run && o.instance != 0) {
      send(Command::ShowPhoneCode{""});
      (void)spawn_detached_thread("tndl-test-code", [file = path_from_utf8(*o.test_phone_code),
                                                      status = engine.status] { test_phone_code_thread(file, status); });
    } else {
      kAppLog.error("--test-phone-code works only with --dry-run on a test instance (--instance 1..3)");
    }
  }
}

// The main window on this thread, until it closes; the runner's error when it cannot open.
std::optional<std::string> run_main_window(EngineHandle& engine, bool minimized) {
  gui::WindowSpec spec;
  spec.title = "Tandrel";
  spec.width = 1240;
  spec.height = 760;
  spec.min_width = 960;
  spec.min_height = 600;
  spec.icon_rgba = gui::app_icon_rgba(64);
  spec.icon_size = 64;
  // Started at sign-in: hidden from the start, into the notification area by its first frame.
  spec.shown = !minimized;
  spec.activate = !minimized;
  auto opened = gui::run_native(spec, [&](gui::Viewport& vp) -> std::unique_ptr<gui::GuiApp> {
    win::set_app_window(vp.handle());
    gui::apply_theme(vp.pixels_per_point());
    // The Windows layer wakes the window after it queued a change to one of its windows.
    win::set_gui_thread(vp.repaint_hook());
    return std::make_unique<gui::App>(vp, engine.events, engine.status, engine.shared->previews, minimized);
  });
  win::set_app_window(nullptr);
  if (!opened) return opened.error().text();
  return std::nullopt;
}

// The app's stop, after its window closed (or Quit without a window): the icon goes, the
// engine gets Quit and up to 3 s to end (its end ends the pictures of this PC's own preview),
// moved windows are shown here again, the hooks are removed, the hidden-window thread stops
// and the log is flushed.
[[noreturn]] void stop_app(EngineHandle& engine) {
  if (HWND tray = win::tray_window_handle()) win::remove_tray_icon(tray);
  (void)engine.events.send(EngineEvent{EngineEvent::Command{Command::Quit{}}});
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  bool ended = engine_ended(engine.thread);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    ended = engine_ended(engine.thread);
  }
  if (ended && engine.thread.joinable()) {
    engine.thread.join();
  } else if (engine.thread.joinable()) {
    engine.thread.detach();  // it ends with the process
  }
  win::show_moved_windows();
  win::stop_input_hooks();
  win::stop_hide();
  end_process(0);
}

[[noreturn]] void run_app(const CliOptions& o, const std::filesystem::path& data) {
  // One app per instance.
  const std::string mutex_name = fmt::format("Local\\Tandrel-{}", o.instance);
  bool mine = win::create_instance_mutex(mutex_name);
  if (!mine && o.after_update) {
    // The program that replaced itself lets the lock go when it ends.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!mine && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(250ms);
      mine = win::create_instance_mutex(mutex_name);
    }
  }
  if (!mine) {
    if (win::show_running_copy()) end_process(0);
    fatal_error("Tandrel is already running on this PC. Look for its icon next to the clock.");
  }
  // The uninstall entry names the version that runs, also after an update replaced the file.
  if (o.instance == 0) setup::installed_copy(kVersion);

  // The engine's start configuration.
  const std::string computer = computer_name();
  EngineStart start = engine_start_for_instance(o.instance, data / "config.json", default_pc_name(computer, o.instance),
                                                default_receive_folder(env_path(L"USERPROFILE"), o.instance),
                                                win::package_folders(clipboard_folder(temp_folder(), o.instance)));
  start.dry_run = o.dry_run;
  start.network = true;
  // An agent that stood in for this PC lets the ports go once it sees this app's lock.
  if (o.instance == 0) win::wait_for_agent_handback(47322, 47321, 6s);

  // The event channel and the Windows layer, input hooks first.
  auto [sender, receiver] = unbounded_channel<EngineEvent>();
  win::test_input_flag().store(o.test_input);
  auto platform = win::start_platform(sender, o.dry_run);
  if (!platform) fatal_error(fmt::format("Tandrel cannot watch the keyboard and mouse: {}", platform.error()));
  (*platform)->set_agent_sync(o.instance == 0 && !o.dry_run);

  // Windows an earlier run left hidden are shown again.
  win::start_hide(data / "hidden-windows.txt");
  // The hardware H.264 encoder for the streams. The Direct3D device of the captures is made by
  // the first capture, not here: where the system draws in software (a PC without a graphics
  // driver, or Wine) a device holds tens of MiB that an idle app has no use for.
  set_hw_encoder_factory(win::open_hardware_encoder);
  auto stream_platform = std::make_shared<win::WinStream>(o.dry_run);

  // The engine.
  auto engine = start_engine(std::move(start), std::move(*platform), {std::move(sender), std::move(receiver)},
                             std::move(stream_platform));
  if (!engine) fatal_error(fmt::format("Tandrel cannot start: {}", engine.error()));

  // What the command line asks of the engine.
  send_start_commands(o, *engine);

  // Without icon and window the app lives as long as its engine.
  if (o.headless) {
    engine->thread.join();
    win::show_moved_windows();
    win::stop_input_hooks();
    win::stop_hide();
    end_process(0);
  }

  // The icon, then the main window on this thread.
  // Without its icon (a failure is ignored) the app still runs, and ends as with --headless.
  (void)win::start_tray(gui::app_icon_rgba(32), 32);
  if (auto no_window = run_main_window(*engine, o.minimized)) {
    kAppLog.error("the window could not open ({}); Tandrel keeps running without it", *no_window);
    win::error_box("Tandrel", fmt::format("The window could not open ({}).\n\nTandrel keeps running in the background. To "
                                          "stop it, end tandrel.exe in Task Manager.",
                                          *no_window));
    // Without a main window the app waits here for the tray's Quit, or for the engine to end
    // by itself, and then stops as after the window closed.
    while (WaitForSingleObject(win::tray_quit_signal(), 50) == WAIT_TIMEOUT && !engine_ended(engine->thread)) {
    }
  }
  stop_app(*engine);
}

// "--service" or "--agent". An agent that cannot start ends with exit code 1, which the
// service logs and answers with its back-off.
int run_agent_role(const CliOptions& o) {
  const char* role = o.service ? "service" : "agent";
  init_logging(win::agent_log_file(win::ensure_agent_folder(win::AgentFolderUser::AgentRole), o.service), o.console, o.verbose, &local_timestamp);
  if (auto notice = win::take_agent_folder_notice()) kAppLog.warn("{}", *notice);
  // Only the service starts agents: one that an update started in the old agent's place would
  // run beside the agent the service starts from the new program file, unseen by the service.
  if (o.agent && o.after_update) {
    kAppLog.info("agent: started by an update; the agent service starts the new agent");
    log_flush();
    return 0;
  }
  std::optional<Error> error;
  if (o.service) {
    if (auto st = win::run_service_dispatcher(); !st) error = st.error();
  } else {
    win::set_dpi_awareness();
    error = win::agent_main(o.test_local_links);
  }
  if (error) kAppLog.error("{}: {}", role, *error);
  log_flush();
  return error && o.agent ? 1 : 0;
}

}  // namespace

int refuse_arguments(const std::string& text) {
  win::attach_console();
  win::write_stderr(text + "\n");
  win::error_box("Tandrel", text);
  return 2;
}

Result<std::vector<std::string>> program_arguments() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return fail(win::last_error());
  const win::Unique<HLOCAL, win::local_free> owner(argv);
  std::vector<std::string> out;
  Status status;
  for (int i = 1; i < argc; ++i) {
    auto arg = win::from_wide(argv[i]);
    if (!arg) {
      status = fail("an argument is not valid Unicode text");
      break;
    }
    out.push_back(std::move(*arg));
  }
  if (!status) return fail(status.error());
  return out;
}

std::string computer_name() {
  auto name = env_path(L"COMPUTERNAME");
  if (!name) return "PC";
  auto text = win::from_wide(name->native());
  return text ? *text : std::string("PC");
}

std::vector<std::filesystem::path> user_place_roots() {
  std::vector<std::filesystem::path> roots;
  const auto add = [&](std::optional<std::filesystem::path> root) {
    if (root && root->is_absolute()) roots.push_back(std::move(*root));
  };
  // The folders as this process's environment names them, which the data folder and the
  // temporary folder are made from, and as the system keeps them for the user.
  add(env_path(L"APPDATA"));
  add(win::roaming_app_data_folder());
  add(env_path(L"LOCALAPPDATA"));
  add(temp_folder());
  add(win::user_temp_folder());
  return roots;
}

std::filesystem::path temp_folder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path(L".") : p;
}

void end_process(int code) {
  log_flush();
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}

void fatal_error(std::string_view message) {
  kAppLog.error("{}", message);
  win::write_stderr(std::string(message) + "\n");
  win::error_box("Tandrel", message);
  end_process(1);
}

int run_program(const std::vector<std::string>& args, const std::filesystem::path& program_file) {
  // The setup roles. They run elevated from a download folder (libraries loaded by name come
  // from the system folder only, as in every role, see main): setup holds its own program file
  // from here on. The Store version is installed, updated and removed by the Store, and
  // refuses them.
  if (const auto role = setup::setup_role(args, win::from_wide_lossy(program_file.stem().native()));
      role != setup::Role::None) {
    if (role == setup::Role::Setup) setup::hold_own_program_file();
    win::set_dpi_awareness();
    if (win::is_packaged()) {
      win::error_box("Tandrel", kStoreSetupRefusal);
      return 2;
    }
    return setup::run_setup(role == setup::Role::Uninstall, args);
  }
  const bool packaged = win::is_packaged();

  // What the update receiver checks a pushed program with, and the Store flag that the engine,
  // the update receiver and the window read.
  (void)set_signer_reader(win::program_signer);
  (void)set_version_reader(win::program_file_version);
  set_store_package(packaged);

  // Without arguments, a running copy is asked to show itself; else the installed copy is
  // started through its task, with the rights it needs, on the user's desktop (a Store package
  // has no such task).
  if (args.empty()) {
    if (win::show_running_copy()) return 0;
    if (!packaged && !win::is_elevated() && win::run_task("Tandrel")) {
      for (int round = 0; round < 75; ++round) {
        std::this_thread::sleep_for(200ms);
        if (win::show_running_copy()) break;
      }
      return 0;
    }
  }

  // The options.
  auto parsed = parse_args(args);
  if (auto* text = std::get_if<std::string>(&parsed)) return refuse_arguments(*text);
  CliOptions o = std::get<CliOptions>(std::move(parsed));
  // The Store package's startup task starts the app at sign-in, into the notification area.
  if (started_minimized_by_store(packaged, args.empty(), packaged && win::started_as_startup_task())) {
    o.minimized = true;
  }

  if (o.console) win::attach_console();
  if (auto refusal = store_role_refusal(o, packaged)) fatal_error(*refusal);

  // New processes of this program (viewers and the like) start as the signed-in user, also
  // from an elevated app.
  (void)set_program_start_hook(win::start_program_as_user);
  // Names of received files are compared by the system's own letter case table.
  win::compare_names_as_the_system();

  // The agent service and the agent: their logs in the agent folder, exit code 0 in any case.
  if (o.service || o.agent) return run_agent_role(o);

  win::set_viewer_icon_picture(gui::app_icon_rgba(64), 64);
  win::set_dpi_awareness();

  if (o.setup_preview) {
    if (auto st = setup::run_setup_preview(path_from_utf8(*o.setup_preview)); !st) {
      win::write_stderr(fmt::format("setup preview failed: {}\n", st.error()));
      return 1;
    }
    return 0;
  }
  if (o.ui_preview) {
    init_logging(std::nullopt, o.console, false, &local_timestamp);
    if (auto st = gui::run_ui_preview(path_from_utf8(*o.ui_preview)); !st) {
      win::write_stderr(fmt::format("ui preview failed: {}\n", st.error()));
      return 1;
    }
    return 0;
  }

  // The roots of the user's places: below them every folder is reached without following a
  // link, and whatever is done there is done with the user's own rights (door.hpp).
  set_user_place_roots(user_place_roots());

  // The data folder and the log; a Store package keeps them in its own storage.
  std::filesystem::path data = data_folder(o, env_path(L"APPDATA"));
  if (!o.config_dir) data = win::package_folders(data);
  init_logging(data / "logs" / log_file_name(o), o.console, o.verbose, &local_timestamp);
  // Code of this user without elevation must not change what an elevated app serves. The
  // settings of an instance's usual place are one place however its folder is named (the
  // environment and the user's folder settings, which such code can change, name it); a folder
  // given on the command line is a place of its own, and one it never recorded is not trusted:
  // any folder may be named there, one such code filled included.
  win::guard_settings_file(data / "config.json", settings_place_name(o, data), !o.config_dir);

  // The tool roles. A thread still at work, or still ending, when the process ends made the
  // end go wrong under Wine (a crash, or the process killed): the hidden-window thread, woken
  // every quarter of a second, is stopped, and the short threads a tool started (a viewer whose
  // stream ended, its last reports) are given a moment to end. What still runs after that (the
  // view of --view, shown to its last moment) ends with the process.
  if (auto code = run_tool_role(o, data)) {
    win::stop_hide();
    (void)wait_detached_threads_done(std::chrono::seconds(2));
    end_process(*code);
  }

  run_app(o, data);
}

namespace {

// Whether the rename of a written file failed only because another program holds the old one
// for a moment (a sharing violation, or the denial Windows gives for a file open without
// sharing its deletion), not because of a link or a missing file.
bool held_for_now(const Error& error) {
  return in_use_by_another(error) || (error.kind() == ErrorKind::PermissionDenied && !is_link_refusal(error));
}

}  // namespace

Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  if (!path.has_filename()) return fail(Error::invalid_input(fmt::format("{} names no file", path_display(path))));
  auto folder = open_user_folder(path.parent_path(), false);
  if (!folder) return fail(std::move(folder).error());
  // Made with an access list that lets this Windows user alone in, without the entries it would
  // inherit: never readable by others, not even before it takes the name.
  const auto user = win::process_account_sid();
  if (!user) return fail(ErrorKind::Other, "the account of this process cannot be read");
  auto security = win::sddl_security(win::to_wide(fmt::format("D:P(A;;FA;;;{})", *user)));
  if (!security) return fail(security.error());
  std::filesystem::path fresh = path.filename();
  fresh += ".new";
  Status written = folder->write_replace(path.filename(), fresh, text, {}, security->descriptor());
  // A program that is reading the old file (the test that waits for the code, a virus scanner)
  // keeps it from being replaced for that moment: the rename is tried again for up to 2 s.
  for (int attempt = 0; !written && attempt < 40 && held_for_now(written.error()); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    written = folder->rename_over(fresh, path.filename());
  }
  // Nothing of a write that failed stays beside the file.
  if (!written) (void)folder->remove(fresh);
  return written;
}

}  // namespace tndl::app
