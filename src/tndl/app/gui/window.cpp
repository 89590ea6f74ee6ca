#include "tndl/app/gui/window.hpp"

#include <shellapi.h>
// The OpenGL 1.1 entry points of opengl32.dll (textures, read-back); ImGui's OpenGL 3 renderer
// loads the rest itself.
#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_win32.h>

#include "tndl/app/gui/theme.hpp"
#include "tndl/proto/base/log.hpp"
#include "tndl/win/base/win_util.hpp"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

namespace tndl::app::gui {

namespace {
constexpr GLint kClampToEdge = 0x812F;
// OpenGL 3.3 names beyond the 1.1 header.
constexpr GLint kR8 = 0x8229;
constexpr GLenum kRed = 0x1903;
constexpr GLenum kTextureSwizzleRgba = 0x8E46;
constexpr const wchar_t* kClass = L"TNDL_Window";
constexpr LogTarget kUploadLog{"tandrel::gui"};
std::atomic<std::uint64_t> g_frames{0};

using Clock = std::chrono::steady_clock;
}  // namespace

// Everything the window's thread keeps for its window.
struct WindowState {
  HWND hwnd = nullptr;
  HDC dc = nullptr;
  HGLRC gl = nullptr;
  win::UniqueHandle wake{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  float scale = 1;  // pixels per point
  POINT min_size{0, 0};  // points
  bool destroyed = false;

  // Input gathered for the next frame.
  bool close_requested = false;
  bool close_cancelled = false;
  std::vector<std::filesystem::path> dropped;
  std::optional<Image> screenshot;  // delivered to the next frame
  bool screenshot_wanted = false;

  std::optional<Clock::time_point> next_repaint;
  bool frame_now = true;

  // The window's ImGui context, whose atlas and renderer its extra windows share.
  ImGuiContext* ctx = nullptr;
  GLuint font_texture = 0;  // the atlas on the graphics card, made by `upload_fonts`
};

namespace {

bool is_input_transition(UINT msg) {
  switch (msg) {
    case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN: case WM_RBUTTONUP: case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN: case WM_MBUTTONUP: case WM_MBUTTONDBLCLK:
    case WM_XBUTTONDOWN: case WM_XBUTTONUP: case WM_XBUTTONDBLCLK:
    case WM_KEYDOWN: case WM_KEYUP: case WM_SYSKEYDOWN: case WM_SYSKEYUP:
    case WM_CHAR: case WM_MOUSEWHEEL: case WM_MOUSEHWHEEL:
      return true;
    default:
      return false;
  }
}

// Gives a window's device context the double-buffered RGBA format that OpenGL draws in.
bool set_gl_pixel_format(HDC dc) {
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof pfd;
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  pfd.cAlphaBits = 8;
  pfd.iLayerType = PFD_MAIN_PLANE;
  const int format = ChoosePixelFormat(dc, &pfd);
  return format != 0 && SetPixelFormat(dc, format, &pfd) != FALSE;
}

RECT outer_rect(float width, float height, float scale, DWORD style) {
  RECT r{0, 0, static_cast<LONG>(std::lround(width * scale)), static_cast<LONG>(std::lround(height * scale))};
  AdjustWindowRectEx(&r, style, FALSE, 0);
  return r;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* s = reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (s != nullptr && ImGui::GetCurrentContext() != nullptr &&
      ImGui_ImplWin32_WndProcHandler(hwnd, msg, wparam, lparam)) {
    return 1;
  }
  switch (msg) {
    case WM_CLOSE:
      // The app decides in its next frame whether closing hides or closes.
      if (s != nullptr) {
        s->close_requested = true;
        s->frame_now = true;
      }
      return 0;
    case WM_DESTROY:
      if (s != nullptr) s->destroyed = true;
      return 0;
    case WM_GETMINMAXINFO:
      if (s != nullptr) {
        const RECT r = outer_rect(static_cast<float>(s->min_size.x), static_cast<float>(s->min_size.y), s->scale,
                                  static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)));
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        info->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
        // Taller than the screen when asked (the screenshot renderer's long pages).
        info->ptMaxTrackSize = {32000, 32000};
      }
      return 0;
    case WM_DPICHANGED:
      if (s != nullptr) {
        s->scale = static_cast<float>(HIWORD(wparam)) / 96.0f;
        const RECT* r = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return 0;
    case WM_DROPFILES: {
      HDROP drop = reinterpret_cast<HDROP>(wparam);
      const UINT n = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
      for (UINT i = 0; s != nullptr && i < n; ++i) {
        const UINT len = DragQueryFileW(drop, i, nullptr, 0);
        if (len == 0) continue;  // no local path
        std::wstring name(len + 1, L'\0');
        if (DragQueryFileW(drop, i, name.data(), len + 1) == 0) continue;
        name.resize(len);
        s->dropped.emplace_back(name);
      }
      DragFinish(drop);
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      if (s != nullptr) s->frame_now = true;
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

HICON icon_from_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t size) {
  if (size == 0 || rgba.size() < std::size_t{size} * size * 4) return nullptr;
  std::uint8_t* out = nullptr;
  win::UniqueBitmap colour(win::create_bgra_dib(nullptr, static_cast<int>(size), static_cast<int>(size), out));
  if (!colour) return nullptr;
  for (std::size_t i = 0; i < std::size_t{size} * size; ++i) {
    out[i * 4] = rgba[i * 4 + 2];
    out[i * 4 + 1] = rgba[i * 4 + 1];
    out[i * 4 + 2] = rgba[i * 4];
    out[i * 4 + 3] = rgba[i * 4 + 3];
  }
  return win::icon_from_colour(colour.get(), static_cast<int>(size));
}

// The version of the current OpenGL context as major × 10 + minor, 0 when it cannot tell.
int gl_version() {
  const auto* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  if (v == nullptr) return 0;
  int major = 0;
  while (*v >= '0' && *v <= '9') major = major * 10 + (*v++ - '0');
  int minor = 0;
  if (*v == '.') {
    ++v;
    while (*v >= '0' && *v <= '9') minor = minor * 10 + (*v++ - '0');
  }
  return major * 10 + std::min(minor, 9);
}

// Puts the current context's font atlas on the graphics card, into the window's own texture,
// and lets go of the atlas's pixels in memory. The glyphs are coverage only: one channel, read
// as white with that alpha (a quarter of the toolkit's RGBA texture), where the driver can.
// False when the card refused it (larger than it takes, or short of memory).
bool upload_fonts(WindowState& s) {
  ImGuiIO& io = ImGui::GetIO();
  const bool swizzle = gl_version() >= 33;
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  if (swizzle) {
    io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  } else {
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  if (s.font_texture == 0) glGenTextures(1, &s.font_texture);
  glBindTexture(GL_TEXTURE_2D, s.font_texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
  const auto side = static_cast<int>(font_texture_side());
  bool made = width > 0 && height > 0 && width <= side && height <= side;
  if (made && swizzle) {
    glTexImage2D(GL_TEXTURE_2D, 0, kR8, width, height, 0, kRed, GL_UNSIGNED_BYTE, pixels);
    const GLint rgba[4] = {GL_ONE, GL_ONE, GL_ONE, static_cast<GLint>(kRed)};
    glTexParameteriv(GL_TEXTURE_2D, kTextureSwizzleRgba, rgba);
  } else if (made) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  }
  made = made && glGetError() == GL_NO_ERROR;
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(s.font_texture)));
  io.Fonts->ClearTexData();
  return made;
}

// Uploads the atlas; one the card refuses is made again with half of the characters found for
// names (the oldest go) until it takes it, or without any.
void upload_fonts_checked(WindowState& s) {
  while (!upload_fonts(s)) {
    if (!drop_theme_extras()) {
      kUploadLog.error("the fonts could not be put on the graphics card ({} pixels at most)", font_texture_side());
      return;
    }
  }
}

// The RGBA pixels of the frame's back buffer, rows from the top.
Image read_back(int width, int height) {
  Image img;
  if (width <= 0 || height <= 0) return img;
  img.width = static_cast<std::uint32_t>(width);
  img.height = static_cast<std::uint32_t>(height);
  std::vector<std::uint8_t> up(std::size_t{img.width} * img.height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, up.data());
  img.rgba.resize(up.size());
  const std::size_t row = std::size_t{img.width} * 4;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    std::copy_n(up.data() + (img.height - 1 - y) * row, row, img.rgba.data() + y * row);
  }
  return img;
}

// The window, its contexts and their release in the reverse order.
class NativeWindow {
 public:
  ~NativeWindow() {
    if (ctx_ != nullptr) ImGui::SetCurrentContext(ctx_);
    if (imgui_gl_) ImGui_ImplOpenGL3_Shutdown();
    if (s.font_texture != 0) glDeleteTextures(1, &s.font_texture);
    if (imgui_win_) ImGui_ImplWin32_Shutdown();
    if (ctx_ != nullptr) {
      forget_theme_fonts();
      ImGui::DestroyContext(ctx_);
    }
    if (s.gl != nullptr) {
      wglMakeCurrent(nullptr, nullptr);
      wglDeleteContext(s.gl);
    }
    if (s.dc != nullptr && s.hwnd != nullptr) ReleaseDC(s.hwnd, s.dc);
    if (s.hwnd != nullptr && !s.destroyed) DestroyWindow(s.hwnd);
  }

  Status open(const WindowSpec& spec) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = win::this_module();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);  // a second window of the process finds it registered

    s.min_size = {static_cast<LONG>(spec.min_width), static_cast<LONG>(spec.min_height)};
    const DWORD style = spec.resizable ? WS_OVERLAPPEDWINDOW : WS_OVERLAPPEDWINDOW & ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    const std::wstring title = win::to_wide(spec.title);
    s.hwnd = CreateWindowExW(0, kClass, title.c_str(), style, spec.position ? spec.position->x : CW_USEDEFAULT,
                             spec.position ? spec.position->y : CW_USEDEFAULT, 100, 100, nullptr, nullptr,
                             win::this_module(), nullptr);
    if (s.hwnd == nullptr) return fail(win::last_error().context("the window could not be made"));
    SetWindowLongPtrW(s.hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&s));
    const UINT dpi = GetDpiForWindow(s.hwnd);
    s.scale = dpi == 0 ? 1.0f : static_cast<float>(dpi) / 96.0f;
    const RECT r = outer_rect(spec.width, spec.height, s.scale, style);
    SetWindowPos(s.hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (HICON icon = icon_from_rgba(spec.icon_rgba, spec.icon_size)) {
      icon_.reset(icon);
      SendMessageW(s.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
      SendMessageW(s.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    }
    DragAcceptFiles(s.hwnd, TRUE);

    s.dc = GetDC(s.hwnd);
    if (!set_gl_pixel_format(s.dc)) return fail(win::last_error().context("no OpenGL pixel format"));
    s.gl = wglCreateContext(s.dc);
    if (s.gl == nullptr || !wglMakeCurrent(s.dc, s.gl)) return fail(win::last_error().context("no OpenGL context"));
    if (gl_version() < 30) return fail("the graphics driver offers no OpenGL 3");
    GLint side = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &side);
    if (side > 0) set_font_texture_side(static_cast<std::uint32_t>(side));

    IMGUI_CHECKVERSION();
    ctx_ = ImGui::CreateContext();
    s.ctx = ctx_;
    // ImGui's current context is one for the process: a window's thread makes its own
    // current before it works with it (one window at a time draws).
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing of the window is saved between runs
    io.LogFilename = nullptr;
    if (!ImGui_ImplWin32_Init(s.hwnd)) return fail("the window's input could not be set up");
    imgui_win_ = true;
    if (!ImGui_ImplOpenGL3_Init("#version 130")) return fail("the OpenGL renderer could not be set up");
    imgui_gl_ = true;
    return {};
  }

  void show(bool activate) { ShowWindow(s.hwnd, activate ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE); }

  // Draws one frame of the app, or lets it run hidden.
  void frame(GuiApp& app, Viewport& vp) {
    ImGui::SetCurrentContext(ctx_);
    // The renderer's objects, made once; the extra windows draw with them too, hidden or not.
    // The fonts' texture is the window's own (the renderer's first one goes at once).
    ImGui_ImplOpenGL3_NewFrame();
    if (s.font_texture == 0) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      upload_fonts_checked(s);
    }
    // Moved to a display of another scale, or texts asked for characters the fonts lacked: the
    // fonts are made again and uploaded again.
    if (refresh_theme_fonts(s.scale)) upload_fonts_checked(s);
    if (!app.draws(vp)) {
      app.idle(vp);
      g_frames.fetch_add(1);
      return;
    }
    ImGui_ImplWin32_NewFrame();
    // ImGui works in points; the framebuffer has the window's pixels.
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 pixels = io.DisplaySize;
    io.DisplaySize = ImVec2(pixels.x / s.scale, pixels.y / s.scale);
    io.DisplayFramebufferScale = ImVec2(s.scale, s.scale);
    if (io.MousePos.x > -FLT_MAX / 2) io.MousePos = ImVec2(io.MousePos.x / s.scale, io.MousePos.y / s.scale);
    ImGui::NewFrame();
    app.update(vp);
    ImGui::Render();
    glViewport(0, 0, static_cast<GLsizei>(pixels.x), static_cast<GLsizei>(pixels.y));
    glClearColor(13 / 255.0f, 17 / 255.0f, 23 / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (s.screenshot_wanted) {
      s.screenshot_wanted = false;
      s.screenshot = read_back(static_cast<int>(pixels.x), static_cast<int>(pixels.y));
      s.frame_now = true;  // delivered in the next frame
    }
    SwapBuffers(s.dc);
    g_frames.fetch_add(1);
  }

  void run(GuiApp& app, Viewport& vp) {
    int settle = 0;
    while (!s.destroyed) {
      bool quit = false;
      bool any = false;
      bool transition = false;
      MSG m;
      // One input transition a frame, so that a press and its release never fall into the
      // same frame.
      while (!transition && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
          quit = true;
          break;
        }
        any = true;
        transition = is_input_transition(m.message);
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      if (quit || s.destroyed) break;

      const auto now = Clock::now();
      const bool due = s.frame_now || any || settle > 0 || (s.next_repaint && now >= *s.next_repaint);
      if (due) {
        if (any) settle = 2;  // input settles over the next frames (hover, focus, popups)
        else if (settle > 0) --settle;
        s.frame_now = false;
        s.next_repaint.reset();
        const bool close_seen = s.close_requested;
        s.close_cancelled = false;
        frame(app, vp);
        s.dropped.clear();
        if (s.screenshot && !s.frame_now) s.screenshot.reset();  // seen by this frame
        if (close_seen) {
          s.close_requested = false;
          if (!s.close_cancelled) {
            DestroyWindow(s.hwnd);
            break;
          }
        }
        continue;
      }
      DWORD timeout = INFINITE;
      if (s.next_repaint) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*s.next_repaint - now).count();
        timeout = static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
      }
      HANDLE wake = s.wake.get();
      if (MsgWaitForMultipleObjectsEx(1, &wake, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_OBJECT_0) {
        s.frame_now = true;
      }
    }
  }

  WindowState s;

 private:
  ImGuiContext* ctx_ = nullptr;
  bool imgui_win_ = false;
  bool imgui_gl_ = false;
  win::UniqueIcon icon_;
};

}  // namespace

bool Viewport::close_requested() const { return s_.close_requested; }
bool Viewport::minimised() const { return s_.hwnd != nullptr && IsIconic(s_.hwnd); }
const std::vector<std::filesystem::path>& Viewport::dropped_files() const { return s_.dropped; }
float Viewport::pixels_per_point() const { return s_.scale; }
const std::optional<Image>& Viewport::screenshot() const { return s_.screenshot; }
HWND Viewport::handle() const { return s_.hwnd; }

float Viewport::width() const {
  RECT r{};
  GetClientRect(s_.hwnd, &r);
  return static_cast<float>(r.right - r.left) / s_.scale;
}
float Viewport::height() const {
  RECT r{};
  GetClientRect(s_.hwnd, &r);
  return static_cast<float>(r.bottom - r.top) / s_.scale;
}

void Viewport::repaint_after(std::chrono::milliseconds delay) {
  const auto at = Clock::now() + delay;
  if (!s_.next_repaint || at < *s_.next_repaint) s_.next_repaint = at;
}

void Viewport::cancel_close() { s_.close_cancelled = true; }
void Viewport::close() { PostMessageW(s_.hwnd, WM_CLOSE, 0, 0); }
void Viewport::restore() {
  if (IsIconic(s_.hwnd)) ShowWindow(s_.hwnd, SW_RESTORE);
}

void Viewport::set_inner_size(float width, float height) {
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(s_.hwnd, GWL_STYLE));
  const RECT r = outer_rect(width, height, s_.scale, style);
  SetWindowPos(s_.hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Viewport::take_screenshot() { s_.screenshot_wanted = true; }

Texture Viewport::make_texture(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  GLuint id = 0;
  glGenTextures(1, &id);
  if (id == 0) return {};
  Texture t{reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)), 0, 0};
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, kClampToEdge);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, kClampToEdge);
  update_texture(t, rgba, width, height);
  return t;
}

void Viewport::update_texture(Texture& texture, std::span<const std::uint8_t> rgba, std::uint32_t width,
                              std::uint32_t height) {
  if (!texture || rgba.size() < std::size_t{width} * height * 4) return;
  const auto id = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture.id));
  glBindTexture(GL_TEXTURE_2D, id);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (texture.width == width && texture.height == height) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
                    GL_UNSIGNED_BYTE, rgba.data());
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba.data());
    texture.width = width;
    texture.height = height;
  }
}

void Viewport::free_texture(Texture& texture) {
  if (!texture) return;
  const auto id = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture.id));
  glDeleteTextures(1, &id);
  texture = {};
}

std::function<void()> Viewport::repaint_hook() const {
  // The event outlives the window's state: the hook may be called after the window closed.
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), s_.wake.get(), GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
  auto event = std::make_shared<win::UniqueHandle>(copy);
  return [event] {
    if (*event) SetEvent(event->get());
  };
}

Status run_native(const WindowSpec& spec, const AppMaker& make) {
  NativeWindow window;
  if (auto st = window.open(spec); !st) return st;
  Viewport vp(window.s);
  std::unique_ptr<GuiApp> app = make(vp);
  if (!app) return fail("the window's app could not be made");
  if (spec.shown) window.show(spec.activate);
  window.run(*app, vp);
  return {};
}

// ---- Child windows ------------------------------------------------------------------------------

struct ChildWindow::Impl {
  WindowState s;
  WindowState* parent = nullptr;
  ImGuiContext* ctx = nullptr;
  bool imgui_win = false;
  bool failed = false;  // its making failed: it shows nothing for the rest of its life
  std::optional<Viewport> vp;
  ChildSpec shown;

  ~Impl() { destroy(); }

  // Undoes whatever was made, in the reverse order; the main window's context and OpenGL target
  // are current afterwards.
  void destroy() {
    if (ctx != nullptr) {
      ImGuiContext* prev = ImGui::GetCurrentContext();
      ImGui::SetCurrentContext(ctx);
      if (imgui_win) ImGui_ImplWin32_Shutdown();
      ImGui::DestroyContext(ctx);  // the atlas is the main window's and stays
      ImGui::SetCurrentContext(prev == ctx ? nullptr : prev);
      ctx = nullptr;
      imgui_win = false;
    }
    vp.reset();
    if (s.hwnd != nullptr) SetWindowLongPtrW(s.hwnd, GWLP_USERDATA, 0);
    if (s.dc != nullptr && s.hwnd != nullptr) ReleaseDC(s.hwnd, s.dc);
    s.dc = nullptr;
    if (s.hwnd != nullptr && !s.destroyed) DestroyWindow(s.hwnd);
    s.hwnd = nullptr;
    if (parent != nullptr && parent->gl != nullptr) wglMakeCurrent(parent->dc, parent->gl);
  }
};

namespace {

constexpr const wchar_t* kChildClass = L"TNDL_ChildWindow";
constexpr LogTarget kWindowLog{"tandrel::gui"};
std::atomic<ChildFault> g_child_fault{ChildFault::None};

// The child's messages go to its own ImGui context; its input wakes the main window's loop.
LRESULT CALLBACK child_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* impl = reinterpret_cast<ChildWindow::Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (impl != nullptr && impl->ctx != nullptr) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(impl->ctx);
    const LRESULT handled = ImGui_ImplWin32_WndProcHandler(hwnd, msg, wparam, lparam);
    ImGui::SetCurrentContext(prev);
    if (impl->parent != nullptr) impl->parent->frame_now = true;
    if (handled) return 1;
  }
  switch (msg) {
    case WM_CLOSE:
      if (impl != nullptr) impl->s.close_requested = true;
      return 0;  // the app decides
    case WM_DESTROY:
      if (impl != nullptr) impl->s.destroyed = true;
      return 0;
    case WM_ERASEBKGND:
      return 1;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

DWORD child_style(bool decorated) { return decorated ? (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU) : WS_POPUP; }
DWORD child_ex_style(bool decorated) {
  return WS_EX_TOPMOST | (decorated ? WS_EX_APPWINDOW : WS_EX_TOOLWINDOW);
}

void place_child(HWND hwnd, const ChildSpec& spec, float scale) {
  const RECT r = outer_rect(spec.width, spec.height, scale, child_style(spec.decorated));
  UINT flags = SWP_NOACTIVATE;
  int x = 0;
  int y = 0;
  if (spec.position) {
    x = spec.position->x;
    y = spec.position->y;
  } else {
    flags |= SWP_NOMOVE;
  }
  SetWindowPos(hwnd, HWND_TOPMOST, x, y, r.right - r.left, r.bottom - r.top, flags);
}

bool faulted(ChildFault step) {
  ChildFault expected = step;
  return g_child_fault.compare_exchange_strong(expected, ChildFault::None);
}

// Makes the window, its pixel format on the main window's OpenGL context, and its ImGui context
// on the main window's atlas. An error names the step that failed; the caller undoes the rest.
Status make_child(ChildWindow::Impl& m, const ChildSpec& spec) {
  WindowState& parent = *m.parent;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_OWNDC;
  wc.lpfnWndProc = child_proc;
  wc.hInstance = win::this_module();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kChildClass;
  RegisterClassExW(&wc);
  const std::wstring title = win::to_wide(spec.title);
  if (!faulted(ChildFault::Window)) {
    m.s.hwnd = CreateWindowExW(child_ex_style(spec.decorated), kChildClass, title.c_str(), child_style(spec.decorated),
                               CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, nullptr, nullptr, win::this_module(), nullptr);
  }
  if (m.s.hwnd == nullptr) return fail(win::last_error().context("no window"));
  m.s.scale = parent.scale;
  m.s.dc = GetDC(m.s.hwnd);
  if (faulted(ChildFault::PixelFormat) || m.s.dc == nullptr || !set_gl_pixel_format(m.s.dc) ||
      !wglMakeCurrent(m.s.dc, parent.gl)) {
    return fail(win::last_error().context("no OpenGL pixel format"));
  }
  // The fonts are the main window's: its atlas, its texture, its renderer.
  ImGui::SetCurrentContext(parent.ctx);
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  m.ctx = ImGui::CreateContext(atlas);
  ImGui::SetCurrentContext(m.ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  if (faulted(ChildFault::Toolkit) || !ImGui_ImplWin32_Init(m.s.hwnd)) return fail("the window's input could not be set up");
  m.imgui_win = true;
  apply_shared_theme(m.s.scale);
  SetWindowLongPtrW(m.s.hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&m));
  m.vp.emplace(m.s);
  place_child(m.s.hwnd, spec, m.s.scale);
  m.shown = spec;
  ShowWindow(m.s.hwnd, SW_SHOWNORMAL);
  SetForegroundWindow(m.s.hwnd);
  return {};
}

bool same_place(const ChildSpec& a, const ChildSpec& b) {
  if (a.width != b.width || a.height != b.height || a.position.has_value() != b.position.has_value()) return false;
  return !a.position || (a.position->x == b.position->x && a.position->y == b.position->y);
}

}  // namespace

void fail_next_child_window(ChildFault fault) { g_child_fault.store(fault); }

ChildWindow::ChildWindow(Viewport& parent) : impl_(std::make_unique<Impl>()) { impl_->parent = &parent.s_; }
ChildWindow::~ChildWindow() = default;

HWND ChildWindow::handle() const { return impl_->s.hwnd; }

bool ChildWindow::take_close_request() { return std::exchange(impl_->s.close_requested, false); }

bool ChildWindow::frame(const ChildSpec& spec, const std::function<void(Viewport&)>& body) {
  Impl& m = *impl_;
  WindowState& parent = *m.parent;
  if (m.failed || parent.gl == nullptr || parent.ctx == nullptr || m.s.destroyed) return false;
  ImGuiContext* prev = ImGui::GetCurrentContext();
  const auto back_to_parent = [&] {
    ImGui::SetCurrentContext(prev);
    wglMakeCurrent(parent.dc, parent.gl);
  };
  if (m.s.hwnd == nullptr) {
    if (auto made = make_child(m, spec); !made) {
      kWindowLog.warn("the window \"{}\" could not be made: {}", spec.title, made.error().text());
      m.destroy();
      m.failed = true;
      back_to_parent();
      return false;
    }
  } else if (!same_place(spec, m.shown) || m.s.scale != parent.scale) {
    // The main window moved to a display of another scale: this one follows, as its fonts do.
    m.s.scale = parent.scale;
    ImGui::SetCurrentContext(m.ctx);
    ImGui::GetIO().FontGlobalScale = 1.0f / m.s.scale;
    place_child(m.s.hwnd, spec, m.s.scale);
    m.shown = spec;
  }
  ImGui::SetCurrentContext(m.ctx);
  wglMakeCurrent(m.s.dc, parent.gl);
  ImGui_ImplWin32_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  const ImVec2 pixels = io.DisplaySize;
  io.DisplaySize = ImVec2(pixels.x / m.s.scale, pixels.y / m.s.scale);
  io.DisplayFramebufferScale = ImVec2(m.s.scale, m.s.scale);
  if (io.MousePos.x > -FLT_MAX / 2) io.MousePos = ImVec2(io.MousePos.x / m.s.scale, io.MousePos.y / m.s.scale);
  ImGui::NewFrame();
  body(*m.vp);
  ImGui::Render();
  ImDrawData* draw = ImGui::GetDrawData();
  glViewport(0, 0, static_cast<GLsizei>(pixels.x), static_cast<GLsizei>(pixels.y));
  glClearColor(13 / 255.0f, 17 / 255.0f, 23 / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // The main window's renderer draws the lists: its program, buffers and font texture serve
  // both, on the same OpenGL context.
  ImGui::SetCurrentContext(parent.ctx);
  ImGui_ImplOpenGL3_RenderDrawData(draw);
  SwapBuffers(m.s.dc);
  back_to_parent();
  return true;
}

std::uint64_t frames_drawn() { return g_frames.load(); }

}  // namespace tndl::app::gui
