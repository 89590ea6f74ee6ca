#include "tndl/win/setup/task.hpp"

#include <windows.h>
#include <taskschd.h>

#include "tndl/win/base/com.hpp"
#include "tndl/win/base/win_util.hpp"

namespace tndl::win {
namespace {

// {0f87369f-a4e5-4cfc-bd3e-73e6154572dd}
constexpr CLSID kClsidTaskScheduler = {0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};

// The scheduler of this PC, connected as the caller, and its root folder "\".
struct Scheduler {
  ComRef<ITaskService> service;
  ComRef<ITaskFolder> root;
};

Result<Scheduler> connect_root() {
  Scheduler s;
  HRESULT hr = CoCreateInstance(kClsidTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ITaskService),
                                s.service.put_void());
  if (FAILED(hr)) return fail(com_error(hr));
  VARIANT empty;
  VariantInit(&empty);
  hr = s.service->Connect(empty, empty, empty, empty);
  if (FAILED(hr)) return fail(com_error(hr));
  Bstr root(std::wstring_view(L"\\"));
  hr = s.service->GetFolder(root.get(), s.root.put());
  if (FAILED(hr)) return fail(com_error(hr));
  return s;
}

}  // namespace

Status register_task(std::string_view name, std::string_view xml) {
  ComApartment com;
  auto s = connect_root();
  if (!s) return fail(s.error());
  Bstr task(name);
  Bstr text(xml);
  VARIANT empty;
  VariantInit(&empty);
  ComRef<IRegisteredTask> registered;
  const HRESULT hr = s->root->RegisterTask(task.get(), text.get(), TASK_CREATE_OR_UPDATE, empty, empty,
                                           TASK_LOGON_INTERACTIVE_TOKEN, empty, registered.put());
  if (FAILED(hr)) return fail(com_error(hr));
  return {};
}

void delete_task(std::string_view name) {
  ComApartment com;
  auto s = connect_root();
  if (!s) return;
  Bstr task(name);
  s->root->DeleteTask(task.get(), 0);
}

bool run_task(std::string_view name) {
  ComApartment com;
  auto s = connect_root();
  if (!s) return false;
  Bstr task(name);
  ComRef<IRegisteredTask> registered;
  if (FAILED(s->root->GetTask(task.get(), registered.put()))) return false;
  VARIANT none;
  VariantInit(&none);
  ComRef<IRunningTask> running;
  return SUCCEEDED(registered->Run(none, running.put())) && running;
}

std::optional<std::string> task_xml(std::string_view name) {
  ComApartment com;
  auto s = connect_root();
  if (!s) return std::nullopt;
  Bstr task(name);
  ComRef<IRegisteredTask> registered;
  if (FAILED(s->root->GetTask(task.get(), registered.put()))) return std::nullopt;
  Bstr xml;
  if (FAILED(registered->get_Xml(xml.put()))) return std::nullopt;
  return from_wide_lossy(xml.view());
}

}  // namespace tndl::win
