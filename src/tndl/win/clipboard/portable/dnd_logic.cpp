#include "tndl/win/clipboard/portable/dnd_logic.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/os/process.hpp"

namespace tndl::win {
namespace {

using nlohmann::json;

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes the units; `strict` refuses unpaired surrogates instead of replacing them.
std::optional<std::string> decode_units(std::u16string_view units, bool strict) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    char32_t cp = u;
    if (is_high(u) && i + 1 < units.size() && is_low(units[i + 1])) {
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(units[i + 1]) - 0xDC00);
      ++i;
    } else if (is_high(u) || is_low(u)) {
      if (strict) return std::nullopt;
      cp = kReplacementChar;
    }
    append_utf8(out, cp);
  }
  return out;
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// ---- the JSON lines ----

constexpr int kMaxDepth = 128;

json paths_json(const std::vector<std::u16string>& paths, std::vector<std::u16string>* left_out, bool& ok) {
  json arr = json::array();
  for (const auto& p : paths) {
    if (auto text = utf8_from_units(p)) {
      arr.push_back(std::move(*text));
    } else if (left_out != nullptr) {
      left_out->push_back(p);
    } else {
      ok = false;
    }
  }
  return arr;
}

json thumb_json(const std::optional<FileThumb>& thumb) {
  if (!thumb) return nullptr;
  json bgra = json::array();
  for (std::uint8_t b : thumb->bgra) bgra.push_back(b);
  json t = json::object();
  t["w"] = thumb->width;
  t["h"] = thumb->height;
  t["bgra"] = std::move(bgra);
  return t;
}

std::string line_of(const json& j) {
  std::string s = j.dump(-1, ' ', false, json::error_handler_t::strict);
  s.push_back('\n');
  return s;
}

// The parsed line with its objects checked: no member twice, nesting at most 128 deep.
Result<json> parse_line(std::string_view line) {
  std::vector<std::set<std::string>> keys;
  std::string problem;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (depth >= kMaxDepth && problem.empty()) problem = "recursion limit exceeded";
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second &&
            problem.empty()) {
          problem = fmt::format("duplicate field `{}`", parsed.get<std::string>());
        }
        break;
      default:
        break;
    }
    return true;
  };
  json j = json::parse(line.begin(), line.end(), cb, false);
  if (!problem.empty()) return fail(Error::invalid_data(problem));
  if (j.is_discarded()) return fail(Error::invalid_data("not a JSON value"));
  return j;
}

Error expected_error(std::string_view what) { return Error::invalid_data(fmt::format("expected {}", what)); }

template <class T>
Result<T> int_of(const json& v, std::string_view what) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        n <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return static_cast<T>(n);
    }
  }
  return fail(expected_error(what));
}

Result<bool> bool_of(const json& v) {
  if (!v.is_boolean()) return fail(expected_error("a boolean"));
  return v.get<bool>();
}

Result<std::string> string_of(const json& v) {
  if (!v.is_string()) return fail(expected_error("a string"));
  return v.get<std::string>();
}

Result<std::vector<std::u16string>> paths_of(const json& v) {
  if (!v.is_array()) return fail(expected_error("a sequence"));
  std::vector<std::u16string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = string_of(e);
    if (!s) return fail(s.error());
    out.push_back(units_from_utf8(*s));
  }
  return out;
}

// The fields of a variant, from an object (any order, unknown members ignored) or an array
// (wire order). `needed` fields must be there; the others may be missing (null then).
Result<std::vector<const json*>> fields_of(const json& v, std::span<const std::string_view> names, std::size_t needed,
                                           std::string_view what) {
  std::vector<const json*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = v.find(std::string(names[i]));
      if (it != v.end()) {
        out[i] = &*it;
      } else if (i < needed) {
        return fail(Error::invalid_data(fmt::format("missing field `{}`", names[i])));
      }
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() < needed) {
      return fail(Error::invalid_data(fmt::format("expected {} with {} element{}", what, needed, needed == 1 ? "" : "s")));
    }
    if (v.size() > names.size()) return fail(Error::invalid_data("trailing characters"));
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return fail(expected_error(what));
}

Result<std::optional<FileThumb>> thumb_of(const json* v) {
  if (v == nullptr || v->is_null()) return std::optional<FileThumb>();
  static constexpr std::string_view kNames[] = {"w", "h", "bgra"};
  auto f = fields_of(*v, kNames, 3, "struct FileThumb");
  if (!f) return fail(f.error());
  FileThumb t;
  auto w = int_of<std::uint16_t>(*(*f)[0], "u16");
  auto h = int_of<std::uint16_t>(*(*f)[1], "u16");
  if (!w) return fail(w.error());
  if (!h) return fail(h.error());
  t.width = *w;
  t.height = *h;
  const json& bgra = *(*f)[2];
  if (!bgra.is_array()) return fail(expected_error("a sequence"));
  t.bgra.reserve(bgra.size());
  for (const auto& e : bgra) {
    auto b = int_of<std::uint8_t>(e, "u8");
    if (!b) return fail(b.error());
    t.bgra.push_back(*b);
  }
  return std::optional<FileThumb>(std::move(t));
}

// A job's number: present and a u64.
Result<std::uint64_t> job_of(const json* v) {
  if (v == nullptr) return fail(Error::invalid_data("missing field `job`"));
  return int_of<std::uint64_t>(*v, "u64");
}

// A thumb's JSON object in wire order (members of an nlohmann object are sorted).
std::string thumb_text(const std::optional<FileThumb>& thumb) {
  if (!thumb) return "null";
  return fmt::format(R"({{"w":{},"h":{},"bgra":{}}})", thumb->width, thumb->height, thumb_json(thumb)["bgra"].dump());
}

std::uint64_t drag_of(const json* v) {
  if (v == nullptr || !v->is_number_unsigned()) return 0;
  return v->get<std::uint64_t>();
}

// The variant's name and its value from the externally tagged form.
Result<std::pair<std::string, const json*>> tagged(const json& j) {
  if (j.is_string()) return std::pair<std::string, const json*>(j.get<std::string>(), nullptr);
  if (j.is_object() && j.size() == 1) return std::pair<std::string, const json*>(j.begin().key(), &j.begin().value());
  return fail(expected_error("variant identifier"));
}

Result<ToHelper> to_helper_of(const std::string& name, const json* value) {
  using namespace to_helper;
  if (name == "Cancel") {
    if (value != nullptr && !value->is_null()) return fail(expected_error("unit variant ToHelper::Cancel"));
    return ToHelper(Cancel{});
  }
  if (name != "Catch" && name != "Lift" && name != "Text" && name != "Ready" && name != "Recycle" &&
      name != "MakeThumb") {
    return fail(Error::invalid_data(fmt::format("unknown variant `{}`", name)));
  }
  const std::string what = "struct variant ToHelper::" + name;
  if (value == nullptr) return fail(expected_error(what));
  if (name == "Catch") {
    static constexpr std::string_view kNames[] = {"x", "y"};
    auto f = fields_of(*value, kNames, 2, what);
    if (!f) return fail(f.error());
    auto x = int_of<std::int32_t>(*(*f)[0], "i32");
    auto y = int_of<std::int32_t>(*(*f)[1], "i32");
    if (!x || !y) return fail(!x ? x.error() : y.error());
    return ToHelper(Catch{*x, *y});
  }
  if (name == "Lift") {
    static constexpr std::string_view kNames[] = {"x", "y", "paths", "thumb", "drag"};
    auto f = fields_of(*value, kNames, 3, what);
    if (!f) return fail(f.error());
    auto x = int_of<std::int32_t>(*(*f)[0], "i32");
    auto y = int_of<std::int32_t>(*(*f)[1], "i32");
    if (!x || !y) return fail(!x ? x.error() : y.error());
    auto paths = paths_of(*(*f)[2]);
    if (!paths) return fail(paths.error());
    auto thumb = thumb_of((*f)[3]);
    if (!thumb) return fail(thumb.error());
    return ToHelper(Lift{*x, *y, std::move(*paths), std::move(*thumb), drag_of((*f)[4])});
  }
  if (name == "Text") {
    static constexpr std::string_view kNames[] = {"x", "y", "text"};
    auto f = fields_of(*value, kNames, 3, what);
    if (!f) return fail(f.error());
    auto x = int_of<std::int32_t>(*(*f)[0], "i32");
    auto y = int_of<std::int32_t>(*(*f)[1], "i32");
    if (!x || !y) return fail(!x ? x.error() : y.error());
    auto text = string_of(*(*f)[2]);
    if (!text) return fail(text.error());
    return ToHelper(Text{*x, *y, std::move(*text)});
  }
  if (name == "Recycle") {
    static constexpr std::string_view kNames[] = {"job", "paths"};
    auto f = fields_of(*value, kNames, 2, what);
    if (!f) return fail(f.error());
    auto job = job_of((*f)[0]);
    if (!job) return fail(job.error());
    auto paths = paths_of(*(*f)[1]);
    if (!paths) return fail(paths.error());
    return ToHelper(Recycle{*job, std::move(*paths)});
  }
  if (name == "MakeThumb") {
    static constexpr std::string_view kNames[] = {"job", "path"};
    auto f = fields_of(*value, kNames, 2, what);
    if (!f) return fail(f.error());
    auto job = job_of((*f)[0]);
    if (!job) return fail(job.error());
    auto path = string_of(*(*f)[1]);
    if (!path) return fail(path.error());
    return ToHelper(MakeThumb{*job, units_from_utf8(*path)});
  }
  static constexpr std::string_view kNames[] = {"ok", "drag"};
  auto f = fields_of(*value, kNames, 1, what);
  if (!f) return fail(f.error());
  auto ok = bool_of(*(*f)[0]);
  if (!ok) return fail(ok.error());
  return ToHelper(Ready{*ok, drag_of((*f)[1])});
}

Result<FromHelper> from_helper_of(const std::string& name, const json* value) {
  using namespace from_helper;
  if (name != "Caught" && name != "Ended" && name != "Recycled" && name != "Thumb") {
    return fail(Error::invalid_data(fmt::format("unknown variant `{}`", name)));
  }
  const std::string what = "struct variant FromHelper::" + name;
  if (value == nullptr) return fail(expected_error(what));
  if (name == "Recycled") {
    static constexpr std::string_view kNames[] = {"job", "error"};
    auto f = fields_of(*value, kNames, 2, what);
    if (!f) return fail(f.error());
    auto job = job_of((*f)[0]);
    if (!job) return fail(job.error());
    std::optional<std::string> error;
    if (!(*f)[1]->is_null()) {
      auto text = string_of(*(*f)[1]);
      if (!text) return fail(text.error());
      error = std::move(*text);
    }
    return FromHelper(Recycled{*job, std::move(error)});
  }
  if (name == "Thumb") {
    static constexpr std::string_view kNames[] = {"job", "thumb"};
    auto f = fields_of(*value, kNames, 2, what);
    if (!f) return fail(f.error());
    auto job = job_of((*f)[0]);
    if (!job) return fail(job.error());
    auto thumb = thumb_of((*f)[1]);
    if (!thumb) return fail(thumb.error());
    return FromHelper(Thumb{*job, std::move(*thumb)});
  }
  if (name == "Caught") {
    static constexpr std::string_view kNames[] = {"paths"};
    auto f = fields_of(*value, kNames, 1, what);
    if (!f) return fail(f.error());
    auto paths = paths_of(*(*f)[0]);
    if (!paths) return fail(paths.error());
    return FromHelper(Caught{std::move(*paths)});
  }
  static constexpr std::string_view kNames[] = {"dropped", "moved"};
  auto f = fields_of(*value, kNames, 1, what);
  if (!f) {
    // The array form names both fields in its error.
    if (value->is_array()) return fail(Error::invalid_data("expected " + what + " with 2 elements"));
    return fail(f.error());
  }
  auto dropped = bool_of(*(*f)[0]);
  if (!dropped) return fail(dropped.error());
  bool moved = false;
  if ((*f)[1] != nullptr) {
    auto m = bool_of(*(*f)[1]);
    if (!m) return fail(m.error());
    moved = *m;
  }
  return FromHelper(Ended{*dropped, moved});
}

}  // namespace

std::string string_from_wide(std::u16string_view units) { return *decode_units(units, false); }

std::optional<std::string> utf8_from_units(std::u16string_view units) { return decode_units(units, true); }

std::u16string units_from_utf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_utf8_char(text, i);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

Bytes dropfiles_block(std::span<const std::u16string> paths) {
  std::size_t units = 1;
  for (const auto& p : paths) units += p.size() + 1;
  Bytes out;
  out.reserve(20 + 2 * units);
  put_u32(out, 20);  // pFiles
  put_u32(out, 0);   // pt.x
  put_u32(out, 0);   // pt.y
  put_u32(out, 0);   // fNC
  put_u32(out, 1);   // fWide
  auto put_unit = [&](char16_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (const auto& p : paths) {
    for (char16_t u : p) put_unit(u);
    put_unit(0);
  }
  put_unit(0);
  return out;
}

std::optional<std::vector<std::u16string>> dropfiles_paths(std::span<const std::uint8_t> block) {
  if (block.size() < 20) return std::nullopt;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(block[at]) | (static_cast<std::uint32_t>(block[at + 1]) << 8) |
           (static_cast<std::uint32_t>(block[at + 2]) << 16) | (static_cast<std::uint32_t>(block[at + 3]) << 24);
  };
  const std::uint32_t offset = u32(0);
  if (u32(16) == 0 || offset > block.size()) return std::nullopt;
  std::vector<std::u16string> paths;
  std::u16string current;
  for (std::size_t i = offset; i + 1 < block.size(); i += 2) {
    const auto u = static_cast<char16_t>(block[i] | (block[i + 1] << 8));
    if (u != 0) {
      current.push_back(u);
    } else if (current.empty()) {
      break;
    } else {
      paths.push_back(std::move(current));
      current.clear();
    }
  }
  return paths;
}

std::optional<std::string> helper_line(const ToHelper& message) {
  using namespace to_helper;
  json j;
  bool ok = true;
  if (const auto* c = std::get_if<Catch>(&message)) {
    j = json{{"Catch", json{{"x", c->x}, {"y", c->y}}}};
  } else if (const auto* l = std::get_if<Lift>(&message)) {
    // The members keep their wire order: an object of nlohmann sorts its keys, so the body is
    // written by hand around the dumped values.
    json paths = paths_json(l->paths, nullptr, ok);
    if (!ok) return std::nullopt;
    std::string s = fmt::format(R"({{"Lift":{{"x":{},"y":{},"paths":{},"thumb":)", l->x, l->y, paths.dump());
    s += thumb_text(l->thumb);
    if (l->drag != 0) s += fmt::format(R"(,"drag":{})", l->drag);
    s += "}}\n";
    return s;
  } else if (const auto* t = std::get_if<Text>(&message)) {
    if (!is_valid_utf8(t->text)) return std::nullopt;
    return fmt::format(R"({{"Text":{{"x":{},"y":{},"text":{}}}}})", t->x, t->y, json(t->text).dump()) + "\n";
  } else if (const auto* r = std::get_if<Ready>(&message)) {
    if (r->drag != 0) return fmt::format(R"({{"Ready":{{"ok":{},"drag":{}}}}})", r->ok, r->drag) + "\n";
    j = json{{"Ready", json{{"ok", r->ok}}}};
  } else if (const auto* rc = std::get_if<Recycle>(&message)) {
    json paths = paths_json(rc->paths, nullptr, ok);
    if (!ok) return std::nullopt;
    return fmt::format(R"({{"Recycle":{{"job":{},"paths":{}}}}})", rc->job, paths.dump()) + "\n";
  } else if (const auto* m = std::get_if<MakeThumb>(&message)) {
    auto path = utf8_from_units(m->path);
    if (!path) return std::nullopt;
    return fmt::format(R"({{"MakeThumb":{{"job":{},"path":{}}}}})", m->job, json(*path).dump()) + "\n";
  } else {
    j = "Cancel";
  }
  return line_of(j);
}

std::string helper_line(const FromHelper& message, std::vector<std::u16string>* left_out) {
  using namespace from_helper;
  if (const auto* c = std::get_if<Caught>(&message)) {
    bool ok = true;
    std::vector<std::u16string> dropped;
    json paths = paths_json(c->paths, left_out != nullptr ? left_out : &dropped, ok);
    return line_of(json{{"Caught", json{{"paths", std::move(paths)}}}});
  }
  if (const auto* r = std::get_if<Recycled>(&message)) {
    const std::string error =
        r->error ? json(*r->error).dump(-1, ' ', false, json::error_handler_t::replace) : std::string("null");
    return fmt::format(R"({{"Recycled":{{"job":{},"error":{}}}}})", r->job, error) + "\n";
  }
  if (const auto* t = std::get_if<Thumb>(&message)) {
    return fmt::format(R"({{"Thumb":{{"job":{},"thumb":{}}}}})", t->job, thumb_text(t->thumb)) + "\n";
  }
  const auto& e = std::get<Ended>(message);
  return fmt::format(R"({{"Ended":{{"dropped":{},"moved":{}}}}})", e.dropped, e.moved) + "\n";
}

Result<ToHelper> parse_to_helper(std::string_view line) {
  auto j = parse_line(line);
  if (!j) return fail(j.error());
  auto t = tagged(*j);
  if (!t) return fail(t.error());
  return to_helper_of(t->first, t->second);
}

Result<FromHelper> parse_from_helper(std::string_view line) {
  auto j = parse_line(line);
  if (!j) return fail(j.error());
  auto t = tagged(*j);
  if (!t) return fail(t.error());
  return from_helper_of(t->first, t->second);
}

Result<std::optional<std::string>> LineReader::read_line() { return read(SIZE_MAX, std::nullopt); }

Result<std::optional<std::string>> LineReader::read_line_by(std::size_t max_bytes, Deadline deadline) {
  return read(max_bytes, deadline);
}

Result<std::optional<std::string>> LineReader::read(std::size_t max_bytes, std::optional<Deadline> deadline) {
  std::string line;
  // A "\r" before the "\n" is not part of the line.
  const std::size_t most = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  while (true) {
    const auto* begin = buf_.data() + start_;
    const auto* stop = buf_.data() + end_;
    const auto* nl = std::find(begin, stop, std::uint8_t{'\n'});
    line.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(nl - begin));
    if (line.size() > most) return fail(Error::invalid_data("line too long"));
    if (nl != stop) {
      start_ = static_cast<std::size_t>(nl - buf_.data()) + 1;
      break;
    }
    start_ = end_ = 0;
    if (eof_) {
      if (line.empty()) return std::optional<std::string>();
      break;
    }
    if (deadline) {
      if (auto st = socket_.set_recv_timeout_until(*deadline); !st) return fail(st.error());
    }
    auto n = socket_.recv(buf_);
    if (!n) return fail(n.error());
    if (*n == 0) {
      eof_ = true;
      if (line.empty()) return std::optional<std::string>();
      break;
    }
    end_ = *n;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_bytes) return fail(Error::invalid_data("line too long"));
  if (!is_valid_utf8(line)) return fail(Error::invalid_data("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(line));
}

DragReadyPtr LatestLift::lift(std::uint64_t drag) {
  drag_ = drag;
  signal_ = DragReady::pending();
  return signal_;
}

bool LatestLift::ready(const to_helper::Ready& ready) {
  if (!signal_ || (ready.drag != 0 && ready.drag != drag_)) return false;
  signal_->set(ready.ok ? DragReady::State::Ready : DragReady::State::Failed);
  return true;
}

std::string quote_argument(std::string_view arg) { return quote_windows_arg(arg, true); }

std::string join_quoted_arguments(std::span<const std::string> args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += quote_argument(a);
  }
  return out;
}

std::string helper_secret(std::span<const std::uint32_t, 4> words) {
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", words[0], words[1], words[2], words[3]);
}

bool secret_line_matches(std::string_view line, std::string_view secret) {
  const std::string_view got = trim_unicode_white_space(line);
  // Every byte of the secret is looked at whatever the line holds; only the lengths (which
  // are public: 32 digits) end the comparison early.
  unsigned diff = got.size() == secret.size() ? 0U : 1U;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const char g = i < got.size() ? got[i] : '\0';
    diff |= static_cast<unsigned char>(g ^ secret[i]);
  }
  return diff == 0 && !secret.empty();
}

bool caught_path_acceptable(std::u16string_view path) {
  if (path.size() < 3 || path.size() > 32767) return false;
  if (std::any_of(path.begin(), path.end(), [](char16_t u) { return u < 0x20; })) return false;
  const bool drive = ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
                     path[1] == u':' && path[2] == u'\\';
  if (drive) return true;
  if (path.size() < 5 || path[0] != u'\\' || path[1] != u'\\') return false;
  // A share: a server name, then a share name; "\\?\" and "\\.\" reach devices.
  if (path[2] == u'?' || path[2] == u'.') return false;
  const auto server_end = path.find(u'\\', 2);
  return server_end != std::u16string_view::npos && server_end > 2 && server_end + 1 < path.size() &&
         path[server_end + 1] != u'\\';
}

Point catch_nudge_point(std::int32_t x, std::int32_t y) { return Point{x, y > 0 ? y - 1 : y + 1}; }

ShellWorkPlace shell_work_place(bool elevated, bool helper_linked) {
  if (!elevated) return ShellWorkPlace::here;
  return helper_linked ? ShellWorkPlace::helper : ShellWorkPlace::nowhere;
}

bool thumb_fits(const FileThumb& thumb) {
  return thumb.width >= 1 && thumb.width <= 256 && thumb.height >= 1 && thumb.height <= 256 &&
         thumb.bgra.size() == std::size_t{thumb.width} * thumb.height * 4;
}

}  // namespace tndl::win
