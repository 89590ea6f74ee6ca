// The entry of tandrel.exe; everything it does is in the tandrel library (app.cpp).

#include "tndl/app/app.hpp"
#include "tndl/proto/os/process.hpp"
#include "tndl/win/base/lib.hpp"
#include "tndl/win/setup/dll_loading.hpp"

int main() {
  tndl::win::load_dlls_from_system_folder();
  tndl::win::remember_std_handles();
  auto args = tndl::app::program_arguments();
  if (!args) return tndl::app::refuse_arguments(args.error().text());
  auto exe = tndl::current_executable();
  return tndl::app::run_program(*args, exe ? *exe : std::filesystem::path());
}
