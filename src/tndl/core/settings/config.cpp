#include "tndl/core/settings/config.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tndl/proto/base/log.hpp"
#include "tndl/proto/crypto/blake2s.hpp"
#include "tndl/proto/files/door.hpp"
#include "tndl/proto/files/fs.hpp"

namespace tndl {
namespace {

constexpr std::string_view kRelayHost = "relay.tandrel.net";

// The public key of the default relay. It is no secret: it only lets a PC recognise its relay,
// and the settings can name another relay with another key.
constexpr std::string_view kDefaultRelayKey = "a7ae08628e5e0bfced9a126495aa9fa096f04e2a8771f72b92fe09f604b48ab7";

constexpr LogTarget kConfigLog{"tndl_core::config"};

constexpr int kReadTries = 20;
// A settings file is a few kilobytes; one far larger is not read into memory but taken as damaged.
constexpr std::size_t kMaxSettingsFileBytes = 16u << 20;
constexpr std::chrono::milliseconds kReadPause{250};
// Objects and arrays nested deeper than this make the document damaged: the file comes
// from outside and the reader must not recurse without a bound.
constexpr int kMaxDepth = 128;
// Texts and numbers quoted in an error are cut to this many bytes.
constexpr std::size_t kQuoteMax = 60;

// ---------------------------------------------------------------------------------------
// Writing

// Appends `s` as a JSON string. Bytes that are not UTF-8 (which no reader would take back)
// become U+FFFD, so that a written file always reads again.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

// Builds two-space pretty JSON: every member and element on a line of its own.
class PrettyWriter {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void key(std::string_view k) {
    separate();
    append_json_string(out_, k);
    out_ += ": ";
    after_key_ = true;
  }

  void null() { scalar("null"); }
  void boolean(bool v) { scalar(v ? "true" : "false"); }
  void u64(std::uint64_t v) { scalar(fmt::format("{}", v)); }
  void i32(std::int32_t v) { scalar(fmt::format("{}", v)); }
  void string(std::string_view v) {
    before_value();
    append_json_string(out_, v);
  }
  void optional_string(const std::optional<std::string>& v) {
    if (v) string(*v);
    else null();
  }

  std::string take() { return std::move(out_); }

 private:
  // A comma after the previous member or element, then a new line at the current depth.
  void separate() {
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
      out_ += '\n';
      out_.append(2 * first_.size(), ' ');
    }
  }
  void before_value() {
    if (after_key_) after_key_ = false;
    else separate();
  }
  void scalar(std::string_view text) {
    before_value();
    out_ += text;
  }
  void open(char bracket) {
    before_value();
    out_ += bracket;
    first_.push_back(true);
  }
  void close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
      out_ += '\n';
      out_.append(2 * first_.size(), ' ');
    }
    out_ += bracket;
  }

  std::string out_;
  std::vector<bool> first_;  // per open bracket: nothing written inside it yet
  bool after_key_ = false;
};

void write_layout(PrettyWriter& w, const Layout& layout) {
  w.begin_object();
  w.key("cells");
  w.begin_array();
  for (const Cell& cell : layout.cells) {
    w.begin_object();
    w.key("node");
    w.u64(cell.node.value);
    w.key("name");
    w.string(cell.name);
    w.key("screens");
    w.begin_array();
    for (const Rect& r : cell.screens) {
      w.begin_object();
      w.key("x");
      w.i32(r.x);
      w.key("y");
      w.i32(r.y);
      w.key("w");
      w.i32(r.w);
      w.key("h");
      w.i32(r.h);
      w.end_object();
    }
    w.end_array();
    w.key("places");
    w.begin_array();
    for (const Point& p : cell.places) {
      w.begin_array();
      w.i32(p.x);
      w.i32(p.y);
      w.end_array();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("main");
  w.u64(layout.main.value);
  w.key("epoch");
  w.u64(layout.epoch);
  w.end_object();
}

Status write_options(PrettyWriter& w, const Options& o) {
  w.begin_object();
  w.key("clipboard_text");
  w.boolean(o.clipboard_text);
  w.key("clipboard_files");
  w.boolean(o.clipboard_files);
  w.key("clipboard_files_max_mb");
  w.u64(o.clipboard_files_max_mb);
  w.key("corner_guard_px");
  w.i32(o.corner_guard_px);
  w.key("switch_delay_ms");
  w.u64(o.switch_delay_ms);
  w.key("block_switch_while_button_down");
  w.boolean(o.block_switch_while_button_down);
  w.key("receive_dir");
  if (o.receive_dir) {
    auto text = path_to_utf8(*o.receive_dir);
    if (!text) return fail(ErrorKind::InvalidData, "path contains invalid UTF-8 characters");
    w.string(*text);
  } else {
    w.null();
  }
  w.key("manual_peers");
  w.begin_array();
  for (const std::string& peer : o.manual_peers) w.string(peer);
  w.end_array();
  w.key("share_screen_preview");
  w.boolean(o.share_screen_preview);
  w.key("remote");
  w.begin_object();
  w.key("enabled");
  w.boolean(o.remote.enabled);
  w.key("ask");
  w.boolean(o.remote.ask);
  w.key("full_control");
  w.boolean(o.remote.full_control);
  w.key("relay");
  w.string(o.remote.relay);
  w.key("relay_key");
  w.string(o.remote.relay_key);
  w.end_object();
  w.key("allow_unsigned_updates");
  w.boolean(o.allow_unsigned_updates);
  w.end_object();
  return {};
}

// ---------------------------------------------------------------------------------------
// Reading

// Thrown inside the reader only; config_from_json turns it into an error value.
struct ParseFailure {
  std::string text;
};

// The keys of each record, in the order in which they are written and in which the array
// form of the record holds its values.
constexpr std::array<std::string_view, 12> kConfigKeys = {
    "node_id", "name",   "key_sealed", "role",   "main_epoch",        "layout",
    "options", "macs",   "phones",     "remote_key_sealed", "remote_password", "off_desk"};
constexpr std::array<std::string_view, 11> kOptionsKeys = {
    "clipboard_text", "clipboard_files", "clipboard_files_max_mb", "corner_guard_px",
    "switch_delay_ms", "block_switch_while_button_down", "receive_dir", "manual_peers",
    "share_screen_preview", "remote", "allow_unsigned_updates"};
constexpr std::array<std::string_view, 5> kRemoteKeys = {"enabled", "ask", "full_control", "relay",
                                                         "relay_key"};
constexpr std::array<std::string_view, 3> kPhoneKeys = {"id", "name", "key_sealed"};
constexpr std::array<std::string_view, 3> kLayoutKeys = {"cells", "main", "epoch"};
constexpr std::array<std::string_view, 4> kCellKeys = {"node", "name", "screens", "places"};
constexpr std::array<std::string_view, 4> kRectKeys = {"x", "y", "w", "h"};

// A JSON number as written: its text, whether it has a minus sign, and whether it is
// written as an integer (no fraction, no exponent).
struct NumberText {
  std::string text;
  bool negative = false;
  bool integral = true;
};

// The digits of an integer (without its sign) as an unsigned 64-bit value, or none when
// it does not fit. Never goes through a floating-point value.
std::optional<std::uint64_t> digits_to_u64(std::string_view digits) {
  std::uint64_t v = 0;
  for (char ch : digits) {
    const auto d = static_cast<std::uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view unsigned_digits(const NumberText& n) {
  return std::string_view(n.text).substr(n.negative ? 1 : 0);
}

std::optional<std::uint64_t> number_to_u64(const NumberText& n) {
  if (!n.integral) return std::nullopt;
  auto v = digits_to_u64(unsigned_digits(n));
  if (!v || (n.negative && *v != 0)) return std::nullopt;  // "-0" is 0
  return v;
}

std::optional<std::int32_t> number_to_i32(const NumberText& n) {
  if (!n.integral) return std::nullopt;
  auto v = digits_to_u64(unsigned_digits(n));
  if (!v) return std::nullopt;
  if (n.negative) {
    if (*v > 2147483648u) return std::nullopt;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(*v));
  }
  if (*v > 2147483647u) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// A JSON value of any shape, for `layout`, which is first read whole and only then turned
// into a Layout. A key given twice keeps its last value.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  NumberText number;
  std::string string;
  std::vector<JsonValue> items;  // the elements of an array, the values of an object
  std::vector<std::string> keys;  // an object's keys, one per item
};

std::string quote_for_error(std::string_view s) {
  std::string out;
  if (s.size() > kQuoteMax) {
    std::size_t cut = kQuoteMax;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    append_json_string(out, s.substr(0, cut));
    out.insert(out.size() - 1, "...");
  } else {
    append_json_string(out, s);
  }
  return out;
}

std::string number_for_error(const NumberText& n) {
  if (n.text.size() <= kQuoteMax) return n.text;
  return n.text.substr(0, kQuoteMax) + "...";
}

// A strict single-pass reader of the settings document. It reads each value straight into
// the record it belongs to, so the first fault ends the reading with the place where the
// reader stopped.
class JsonReader {
 public:
  explicit JsonReader(std::string_view bytes) : s_(bytes) {}

  Config document() {
    skip_ws();
    Config config = read_config();
    skip_ws();
    if (!at_end()) fail_at_next("trailing characters");
    return config;
  }

 private:
  // --- position and errors ------------------------------------------------------------

  bool at_end() const { return pos_ >= s_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[pos_]); }

  unsigned char advance() {
    const auto c = static_cast<unsigned char>(s_[pos_++]);
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++column_;  // columns count characters, not the continuation bytes of one
    }
    return c;
  }

  void skip_ws() {
    while (!at_end()) {
      const int c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }

  std::string where(std::string_view message, std::size_t column) const {
    std::string path;
    for (const std::string& part : path_) {
      if (!path.empty() && part.front() != '[') path += '.';
      path += part;
    }
    if (path.empty()) return fmt::format("{} at line {} column {}", message, line_, column);
    return fmt::format("{}: {} at line {} column {}", path, message, line_, column);
  }

  // A fault in what was just read: the column of its last character.
  [[noreturn]] void fail_here(std::string_view message) const { throw ParseFailure{where(message, column_)}; }
  // A fault at the next character (or at the end of the text).
  [[noreturn]] void fail_at_next(std::string_view message) const {
    throw ParseFailure{where(message, at_end() ? column_ : column_ + 1)};
  }

  void enter() {
    if (++depth_ > kMaxDepth) fail_here("recursion limit exceeded");
  }
  void leave() { --depth_; }

  // Checks the next character against the value that must follow; `eof_text` names what
  // was being read when the text ends.
  void expect(char c, std::string_view what, std::string_view eof_text) {
    skip_ws();
    if (at_end()) fail_at_next(eof_text);
    if (peek() != c) fail_at_next(what);
    advance();
  }

  // --- lexical pieces -----------------------------------------------------------------

  void literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) fail_at_next("EOF while parsing a value");
      if (peek() != static_cast<unsigned char>(c)) fail_at_next("invalid literal");
      advance();
    }
  }

  NumberText number() {
    NumberText n;
    const std::size_t start = pos_;
    const auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (peek() == '-') {
      n.negative = true;
      advance();
    }
    if (!digit()) fail_at_next("invalid number");
    if (advance() != '0') {
      while (digit()) advance();
    }
    if (peek() == '.') {
      n.integral = false;
      advance();
      if (!digit()) fail_at_next("invalid number");
      while (digit()) advance();
    }
    if (peek() == 'e' || peek() == 'E') {
      n.integral = false;
      advance();
      if (peek() == '+' || peek() == '-') advance();
      if (!digit()) fail_at_next("invalid number");
      while (digit()) advance();
    }
    n.text.assign(s_.substr(start, pos_ - start));
    return n;
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail_at_next("EOF while parsing a string");
      const int c = peek();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail_at_next("invalid escape");
      advance();
      v = v << 4 | static_cast<unsigned>(d);
    }
    return v;
  }

  // Reads a string whose opening quote is next; its text (unescaped, valid UTF-8) goes to
  // `out` when given.
  void string(std::string* out) {
    advance();  // the opening quote
    for (;;) {
      if (at_end()) fail_at_next("EOF while parsing a string");
      const int c = peek();
      if (c == '"') {
        advance();
        return;
      }
      if (c < 0x20) fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        advance();
        if (at_end()) fail_at_next("EOF while parsing a string");
        const unsigned char e = advance();
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u': {
            char32_t cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (peek() != '\\') fail_at_next("lone leading surrogate in hex escape");
              advance();
              if (peek() != 'u') fail_at_next("lone leading surrogate in hex escape");
              advance();
              const char32_t low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out) append_utf8(*out, cp);
            continue;
          }
          default:
            fail_here("invalid escape");
        }
        if (out) *out += plain;
        continue;
      }
      if (c < 0x80) {
        if (out) *out += static_cast<char>(advance());
        else advance();
        continue;
      }
      const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (pos_ + len > s_.size() || !is_valid_utf8(s_.substr(pos_, len))) {
        fail_at_next("invalid unicode code point");
      }
      if (out) out->append(s_.substr(pos_, len));
      for (std::size_t k = 0; k < len; ++k) advance();
    }
  }

  // --- values of any shape --------------------------------------------------------------

  // Runs `element` for each element of an array whose '[' is next.
  template <class F>
  void array_elements(F&& element) {
    advance();
    enter();
    skip_ws();
    if (peek() == ']') {
      advance();
      leave();
      return;
    }
    for (std::size_t i = 0;; ++i) {
      element(i);
      skip_ws();
      if (at_end()) fail_at_next("EOF while parsing a list");
      const int c = peek();
      advance();
      if (c == ']') break;
      if (c != ',') fail_here("expected `,` or `]`");
      skip_ws();
      if (peek() == ']') fail_at_next("trailing comma");
    }
    leave();
  }

  // Runs `member(key)` for each member of an object whose '{' is next; `member` reads the
  // value that follows the colon.
  template <class F>
  void object_members(F&& member) {
    advance();
    enter();
    skip_ws();
    if (peek() == '}') {
      advance();
      leave();
      return;
    }
    for (;;) {
      skip_ws();
      if (at_end()) fail_at_next("EOF while parsing an object");
      if (peek() != '"') fail_at_next("key must be a string");
      std::string key;
      string(&key);
      expect(':', "expected `:`", "EOF while parsing an object");
      member(key);
      skip_ws();
      if (at_end()) fail_at_next("EOF while parsing an object");
      const int c = peek();
      advance();
      if (c == '}') break;
      if (c != ',') fail_here("expected `,` or `}`");
      skip_ws();
      if (peek() == '}') fail_at_next("trailing comma");
    }
    leave();
  }

  // Reads and drops one value of any shape.
  void skip_value() {
    skip_ws();
    switch (peek()) {
      case -1: fail_at_next("EOF while parsing a value");
      case 'n': literal("null"); return;
      case 't': literal("true"); return;
      case 'f': literal("false"); return;
      case '"': string(nullptr); return;
      case '[': array_elements([&](std::size_t) { skip_value(); }); return;
      case '{': object_members([&](const std::string&) { skip_value(); }); return;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          number();
          return;
        }
        fail_at_next("expected value");
    }
  }

  JsonValue any_value() {
    skip_ws();
    JsonValue v;
    switch (peek()) {
      case -1: fail_at_next("EOF while parsing a value");
      case 'n': literal("null"); return v;
      case 't': literal("true"); v.kind = JsonValue::Kind::Bool; v.boolean = true; return v;
      case 'f': literal("false"); v.kind = JsonValue::Kind::Bool; return v;
      case '"': v.kind = JsonValue::Kind::String; string(&v.string); return v;
      case '[':
        v.kind = JsonValue::Kind::Array;
        array_elements([&](std::size_t) { v.items.push_back(any_value()); });
        return v;
      case '{': {
        v.kind = JsonValue::Kind::Object;
        std::unordered_map<std::string, std::size_t> index;
        object_members([&](const std::string& key) {
          JsonValue member = any_value();
          auto [at, added] = index.emplace(key, v.items.size());
          if (!added) {
            v.items[at->second] = std::move(member);
            return;
          }
          v.keys.push_back(key);
          v.items.push_back(std::move(member));
        });
        return v;
      }
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          v.kind = JsonValue::Kind::Number;
          v.number = number();
          return v;
        }
        fail_at_next("expected value");
    }
  }

  // --- typed values ---------------------------------------------------------------------

  // The next value is not of the expected kind: read what it is and fail naming both.
  [[noreturn]] void wrong_type(std::string_view expected) {
    skip_ws();
    std::string found;
    switch (peek()) {
      case -1: fail_at_next("EOF while parsing a value");
      case 'n': literal("null"); found = "null"; break;
      case 't': literal("true"); found = "boolean `true`"; break;
      case 'f': literal("false"); found = "boolean `false`"; break;
      case '"': {
        std::string text;
        string(&text);
        found = "string " + quote_for_error(text);
        break;
      }
      case '[': advance(); found = "array"; break;
      case '{': advance(); found = "object"; break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          const NumberText n = number();
          found = fmt::format("{} `{}`", n.integral ? "integer" : "floating point", number_for_error(n));
          break;
        }
        fail_at_next("expected value");
    }
    fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  bool next_is_number() {
    skip_ws();
    return peek() == '-' || (peek() >= '0' && peek() <= '9');
  }

  // An integer read by `convert`, which gives none when it is out of range.
  template <class T, class Convert>
  T integer(std::string_view expected, Convert convert) {
    if (!next_is_number()) wrong_type(expected);
    const NumberText n = number();
    if (!n.integral) {
      fail_here(fmt::format("invalid type: floating point `{}`, expected {}", number_for_error(n), expected));
    }
    auto v = convert(n);
    if (!v) fail_here(fmt::format("invalid value: integer `{}`, expected {}", number_for_error(n), expected));
    return static_cast<T>(*v);
  }

  std::uint64_t read_u64() { return integer<std::uint64_t>("u64", number_to_u64); }
  std::int32_t read_i32() { return integer<std::int32_t>("i32", number_to_i32); }
  std::uint8_t read_u8() {
    return integer<std::uint8_t>("u8", [](const NumberText& n) -> std::optional<std::uint64_t> {
      auto v = number_to_u64(n);
      if (!v || *v > 255) return std::nullopt;
      return v;
    });
  }

  bool read_bool() {
    skip_ws();
    if (peek() == 't') {
      literal("true");
      return true;
    }
    if (peek() == 'f') {
      literal("false");
      return false;
    }
    wrong_type("a boolean");
  }

  std::string read_string(std::string_view expected = "a string") {
    skip_ws();
    if (peek() != '"') wrong_type(expected);
    std::string text;
    string(&text);
    return text;
  }

  bool next_is_null() {
    skip_ws();
    if (peek() != 'n') return false;
    literal("null");
    return true;
  }

  std::optional<std::string> read_optional_string() {
    if (next_is_null()) return std::nullopt;
    return read_string();
  }

  Role read_role() {
    const std::string text = read_string("`Main` or `Client`");
    if (text == "Main") return Role::Main;
    if (text == "Client") return Role::Client;
    fail_here(fmt::format("unknown variant {}, expected `Main` or `Client`", quote_for_error(text)));
  }

  // A list: runs `element` for each element, with the element's index in the error path.
  template <class F>
  void read_sequence(F&& element) {
    skip_ws();
    if (peek() != '[') wrong_type("a sequence");
    array_elements([&](std::size_t i) {
      path_.push_back(fmt::format("[{}]", i));
      element();
      path_.pop_back();
    });
  }

  // A record in object or array form. `field(i)` reads the value of key i. A record whose
  // keys are `all_required` must have all of them, in either form; otherwise missing keys
  // (and the values missing at the end of the array form) keep their defaults.
  template <std::size_t N, class F>
  void read_record(std::string_view expected, const std::array<std::string_view, N>& keys, bool all_required,
                   F&& field) {
    skip_ws();
    if (peek() == '{') {
      std::array<bool, N> seen{};
      std::unordered_set<std::string> unknown;
      object_members([&](const std::string& key) {
        std::size_t i = 0;
        while (i < N && keys[i] != key) ++i;
        if (i < N) {
          if (seen[i]) fail_here(fmt::format("duplicate field `{}`", key));
          seen[i] = true;
          path_.push_back(key);
          field(i);
          path_.pop_back();
          return;
        }
        if (!unknown.insert(key).second) fail_here(fmt::format("duplicate field {}", quote_for_error(key)));
        skip_value();
      });
      if (all_required) {
        for (std::size_t i = 0; i < N; ++i) {
          if (!seen[i]) fail_here(fmt::format("missing field `{}`", keys[i]));
        }
      }
      return;
    }
    if (peek() == '[') {
      std::size_t count = 0;
      array_elements([&](std::size_t i) {
        if (i >= N) fail_at_next(fmt::format("invalid length: more than {} elements, expected {}", N, expected));
        path_.emplace_back(keys[i]);
        field(i);
        path_.pop_back();
        count = i + 1;
      });
      if (all_required && count < N) {
        fail_here(fmt::format("invalid length {}, expected {} with {} elements", count, expected, N));
      }
      return;
    }
    wrong_type(expected);
  }

  // A fixed-length array such as a MAC address or a `macs` entry.
  template <class F>
  void read_tuple(std::size_t n, std::string_view expected, F&& element) {
    skip_ws();
    if (peek() != '[') wrong_type(expected);
    std::size_t count = 0;
    array_elements([&](std::size_t i) {
      if (i >= n) fail_at_next(fmt::format("invalid length: more than {} elements, expected {}", n, expected));
      path_.push_back(fmt::format("[{}]", i));
      element(i);
      path_.pop_back();
      count = i + 1;
    });
    if (count < n) fail_here(fmt::format("invalid length {}, expected {}", count, expected));
  }

  // --- the records ----------------------------------------------------------------------

  RemoteOptions read_remote() {
    RemoteOptions r = remote_options_default();
    read_record("struct RemoteOptions", kRemoteKeys, false, [&](std::size_t i) {
      switch (i) {
        case 0: r.enabled = read_bool(); break;
        case 1: r.ask = read_bool(); break;
        case 2: r.full_control = read_bool(); break;
        case 3: r.relay = read_string(); break;
        default: r.relay_key = read_string(); break;
      }
    });
    return r;
  }

  Options read_options() {
    Options o;
    read_record("struct Options", kOptionsKeys, false, [&](std::size_t i) {
      switch (i) {
        case 0: o.clipboard_text = read_bool(); break;
        case 1: o.clipboard_files = read_bool(); break;
        case 2: o.clipboard_files_max_mb = read_u64(); break;
        case 3: o.corner_guard_px = read_i32(); break;
        case 4: o.switch_delay_ms = read_u64(); break;
        case 5: o.block_switch_while_button_down = read_bool(); break;
        case 6:
          if (next_is_null()) o.receive_dir.reset();
          else o.receive_dir = path_from_utf8(read_string("path string"));
          break;
        case 7: read_sequence([&] { o.manual_peers.push_back(read_string()); }); break;
        case 8: o.share_screen_preview = read_bool(); break;
        case 9: o.remote = read_remote(); break;
        default: o.allow_unsigned_updates = read_bool(); break;
      }
    });
    return o;
  }

  PhoneConfig read_phone() {
    PhoneConfig p;
    read_record("struct PhoneConfig", kPhoneKeys, true, [&](std::size_t i) {
      switch (i) {
        case 0: p.id = read_u64(); break;
        case 1: p.name = read_string(); break;
        default: p.key_sealed = read_string(); break;
      }
    });
    return p;
  }

  MacEntry read_mac_entry() {
    MacEntry entry;
    read_tuple(2, "a tuple of size 2", [&](std::size_t i) {
      if (i == 0) {
        entry.first = NodeId{read_u64()};
        return;
      }
      read_sequence([&] {
        MacAddress mac{};
        read_tuple(6, "an array of length 6", [&](std::size_t k) { mac[k] = read_u8(); });
        entry.second.push_back(mac);
      });
    });
    return entry;
  }

  std::optional<Layout> read_layout();

  Config read_config() {
    Config c;
    bool has_node_id = false;
    read_record("struct Config", kConfigKeys, false, [&](std::size_t i) {
      switch (i) {
        case 0: c.node_id = NodeId{read_u64()}; has_node_id = true; break;
        case 1: c.name = read_string(); break;
        case 2: c.key_sealed = read_optional_string(); break;
        case 3: c.role = read_role(); break;
        case 4: c.main_epoch = read_u64(); break;
        case 5: c.layout = read_layout(); break;
        case 6: c.options = read_options(); break;
        case 7: read_sequence([&] { c.macs.push_back(read_mac_entry()); }); break;
        case 8: read_sequence([&] { c.phones.push_back(read_phone()); }); break;
        case 9: c.remote_key_sealed = read_optional_string(); break;
        case 10: c.remote_password = read_optional_string(); break;
        default: read_sequence([&] { c.off_desk.push_back(NodeId{read_u64()}); }); break;
      }
    });
    if (!has_node_id) c.node_id = NodeId::random();
    return c;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  int depth_ = 0;
  std::vector<std::string> path_;  // keys and indices leading to the value being read
};

// --- turning a value of any shape into a Layout -----------------------------------------

// The values of a record's keys, from an object (every key present, others ignored) or an
// array of exactly the record's length.
template <std::size_t N>
std::optional<std::array<const JsonValue*, N>> record_fields(const JsonValue& v,
                                                             const std::array<std::string_view, N>& keys) {
  std::array<const JsonValue*, N> out{};
  if (v.kind == JsonValue::Kind::Array) {
    if (v.items.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &v.items[i];
    return out;
  }
  if (v.kind != JsonValue::Kind::Object) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t k = 0; k < v.keys.size(); ++k) {
      if (v.keys[k] == keys[i]) out[i] = &v.items[k];
    }
    if (out[i] == nullptr) return std::nullopt;
  }
  return out;
}

std::optional<std::uint64_t> value_u64(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Number) return std::nullopt;
  return number_to_u64(v.number);
}

std::optional<std::int32_t> value_i32(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Number) return std::nullopt;
  return number_to_i32(v.number);
}

std::optional<Rect> to_rect(const JsonValue& v) {
  auto f = record_fields(v, kRectKeys);
  if (!f) return std::nullopt;
  std::array<std::int32_t, 4> n{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto x = value_i32(*(*f)[i]);
    if (!x) return std::nullopt;
    n[i] = *x;
  }
  return Rect{n[0], n[1], n[2], n[3]};
}

std::optional<Cell> to_cell(const JsonValue& v) {
  auto f = record_fields(v, kCellKeys);
  if (!f) return std::nullopt;
  Cell cell;
  auto node = value_u64(*(*f)[0]);
  if (!node) return std::nullopt;
  cell.node = NodeId{*node};
  if ((*f)[1]->kind != JsonValue::Kind::String) return std::nullopt;
  cell.name = (*f)[1]->string;
  if ((*f)[2]->kind != JsonValue::Kind::Array) return std::nullopt;
  for (const JsonValue& r : (*f)[2]->items) {
    auto rect = to_rect(r);
    if (!rect) return std::nullopt;
    cell.screens.push_back(*rect);
  }
  if ((*f)[3]->kind != JsonValue::Kind::Array) return std::nullopt;
  for (const JsonValue& p : (*f)[3]->items) {
    if (p.kind != JsonValue::Kind::Array || p.items.size() != 2) return std::nullopt;
    auto x = value_i32(p.items[0]);
    auto y = value_i32(p.items[1]);
    if (!x || !y) return std::nullopt;
    cell.places.push_back(Point{*x, *y});
  }
  return cell;
}

std::optional<Layout> to_layout(const JsonValue& v) {
  auto f = record_fields(v, kLayoutKeys);
  if (!f) return std::nullopt;
  Layout layout;
  if ((*f)[0]->kind != JsonValue::Kind::Array) return std::nullopt;
  for (const JsonValue& c : (*f)[0]->items) {
    auto cell = to_cell(c);
    if (!cell) return std::nullopt;
    layout.cells.push_back(std::move(*cell));
  }
  auto main = value_u64(*(*f)[1]);
  auto epoch = value_u64(*(*f)[2]);
  if (!main || !epoch) return std::nullopt;
  layout.main = NodeId{*main};
  layout.epoch = *epoch;
  return layout;
}

// null is no layout; any other value must be valid JSON (or the document is damaged) and
// becomes no layout when it is not a valid Layout.
std::optional<Layout> JsonReader::read_layout() {
  if (next_is_null()) return std::nullopt;
  return to_layout(any_value());
}

// ---------------------------------------------------------------------------------------
// Files


std::filesystem::path with_extension(std::filesystem::path path, std::string_view extension) {
  path.replace_extension(std::filesystem::path(std::string(extension)));
  return path;
}

// Fresh settings, saved to `path`; a failed save is logged and the settings still serve.
// Moves the file `from` to `to` in the same folder of the user's places, replacing what has that
// name (a link as a link), relative to the folder reached as door.hpp says.
Status move_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto folder = open_user_folder(from.has_parent_path() ? from.parent_path() : std::filesystem::path("."), false);
  if (!folder) return fail(std::move(folder).error());
  return folder->rename_over(from.filename(), to.filename());
}

Config fresh_saved(const std::filesystem::path& path) {
  Config config = Config::fresh();
  if (auto saved = write_json_atomic(config, path); !saved) kConfigLog.error("cannot save settings: {}", saved.error());
  return config;
}

}  // namespace

RemoteOptions remote_options_default() {
  RemoteOptions r;
  r.enabled = false;
  r.ask = true;
  r.full_control = true;
  r.relay = fmt::format("{}:{}", kRelayHost, kRelayPort);
  r.relay_key = std::string(kDefaultRelayKey);
  return r;
}

Options::Options() : remote(remote_options_default()) {}

Config Config::fresh() {
  Config config;
  config.node_id = NodeId::random();
  return config;
}

Result<std::string> config_to_json(const Config& c) {
  PrettyWriter w;
  w.begin_object();
  w.key("node_id");
  w.u64(c.node_id.value);
  w.key("name");
  w.string(c.name);
  w.key("key_sealed");
  w.optional_string(c.key_sealed);
  w.key("role");
  w.string(role_name(c.role));
  w.key("main_epoch");
  w.u64(c.main_epoch);
  w.key("layout");
  if (c.layout) write_layout(w, *c.layout);
  else w.null();
  w.key("options");
  if (auto written = write_options(w, c.options); !written) return fail(written.error());
  w.key("macs");
  w.begin_array();
  for (const auto& [node, addresses] : c.macs) {
    w.begin_array();
    w.u64(node.value);
    w.begin_array();
    for (const MacAddress& mac : addresses) {
      w.begin_array();
      for (std::uint8_t b : mac) w.u64(b);
      w.end_array();
    }
    w.end_array();
    w.end_array();
  }
  w.end_array();
  w.key("phones");
  w.begin_array();
  for (const PhoneConfig& p : c.phones) {
    w.begin_object();
    w.key("id");
    w.u64(p.id);
    w.key("name");
    w.string(p.name);
    w.key("key_sealed");
    w.string(p.key_sealed);
    w.end_object();
  }
  w.end_array();
  w.key("remote_key_sealed");
  w.optional_string(c.remote_key_sealed);
  w.key("remote_password");
  w.optional_string(c.remote_password);
  w.key("off_desk");
  w.begin_array();
  for (NodeId id : c.off_desk) w.u64(id.value);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<Config> config_from_json(std::string_view bytes) {
  try {
    return JsonReader(bytes).document();
  } catch (const ParseFailure& failure) {
    return fail(ErrorKind::InvalidData, failure.text);
  }
}

namespace {

std::mutex g_guard_mu;
std::shared_ptr<const SettingsFileGuard> g_guard;

std::shared_ptr<const SettingsFileGuard> settings_file_guard() {
  std::lock_guard lock(g_guard_mu);
  return g_guard;
}

}  // namespace

Config without_far_access(Config config) {
  const RemoteOptions defaults = remote_options_default();
  config.phones.clear();
  config.options.remote.enabled = defaults.enabled;
  config.options.remote.ask = defaults.ask;
  config.options.remote.full_control = defaults.full_control;
  config.remote_password.reset();
  config.options.receive_dir.reset();
  config.options.allow_unsigned_updates = Options().allow_unsigned_updates;
  return config;
}

Config untrusted_file_settings(Config file, const std::optional<Config>& trusted) {
  Config config = without_far_access(std::move(file));
  config.key_sealed = trusted ? trusted->key_sealed : std::nullopt;
  config.remote_key_sealed = trusted ? trusted->remote_key_sealed : std::nullopt;
  config.options.manual_peers = trusted ? trusted->options.manual_peers : std::vector<std::string>{};
  return config;
}

void set_settings_file_guard(SettingsFileGuard guard) {
  const bool any = guard.refusal || guard.label_new || guard.far_access_refusal || guard.saved || guard.saved_last;
  auto next = any ? std::make_shared<const SettingsFileGuard>(std::move(guard)) : nullptr;
  std::lock_guard lock(g_guard_mu);
  g_guard = std::move(next);
}

std::optional<std::string> settings_save_refusal(const std::filesystem::path& path) {
  const auto guard = settings_file_guard();
  if (!guard || !guard->refusal) return std::nullopt;
  return guard->refusal(path);
}

Status write_json_atomic(const Config& config, const std::filesystem::path& path) {
  const auto guard = settings_file_guard();
  if (guard && guard->refusal) {
    if (auto refused = guard->refusal(path)) return fail(ErrorKind::PermissionDenied, *refused);
  }
  if (!path.has_filename()) return fail(Error::invalid_input(fmt::format("{} names no file", path_display(path))));
  auto text = config_to_json(config);
  if (!text) return fail(text.error());
  auto folder = open_user_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."), true);
  if (!folder) return fail(std::move(folder).error());
  // A temporary file left by an earlier failed save would keep its own security: the file is
  // made anew.
  std::function<Status(File&)> label;
  if (guard && guard->label_new) label = guard->label_new;
  const std::filesystem::path tmp = with_extension(path, "json.tmp").filename();
  if (auto written = folder->write_replace(path.filename(), tmp, *text, label); !written) return written;
  if (guard && guard->saved) guard->saved(path, *text);
  return {};
}

namespace config_detail {

LoadIo LoadIo::system() {
  return LoadIo{
      [](const std::filesystem::path& file) { return read_user_file(file, kMaxSettingsFileBytes); },
      [](std::chrono::milliseconds how_long) { std::this_thread::sleep_for(how_long); },
  };
}

Result<Config> try_load(const std::filesystem::path& path, const LoadIo& io, bool* damaged_kept) {
  if (damaged_kept != nullptr) *damaged_kept = false;
  for (int attempt = 1;; ++attempt) {
    auto bytes = io.read(path);
    if (!bytes && bytes.error().kind() == ErrorKind::InvalidData) {
      // Too large to be settings: damaged, as a file that does not parse.
      bytes = std::string();
    }
    if (!bytes) {
      if (bytes.error().kind() == ErrorKind::NotFound) return fresh_saved(path);
      if (attempt == kReadTries) return fail(std::move(bytes).error());
      if (attempt == 1) kConfigLog.warn("cannot read settings yet ({}); trying again", bytes.error());
      io.pause(kReadPause);
      continue;
    }
    auto parsed = config_from_json(*bytes);
    if (parsed) {
      const auto guard = settings_file_guard();
      if (guard && guard->far_access_refusal) {
        if (auto refused = guard->far_access_refusal(path, *bytes)) {
          kConfigLog.warn("{}", *refused);
          return untrusted_file_settings(std::move(*parsed), guard->saved_last ? guard->saved_last() : std::nullopt);
        }
      }
      return std::move(*parsed);
    }

    kConfigLog.error("settings file is damaged ({}); starting with fresh settings", parsed.error());
    const std::filesystem::path bad = with_extension(path, "json.bad");
    if (auto moved = move_aside(path, bad); !moved && moved.error().kind() != ErrorKind::NotFound) {
      // Writing fresh settings now would destroy the only copy of the damaged file. (A file
      // that is already gone needs no keeping.)
      kConfigLog.error("cannot move the damaged settings file to {} ({}): it is kept, and the fresh settings are "
                 "used without being saved",
                 path_display(bad), moved.error());
      if (damaged_kept != nullptr) *damaged_kept = true;
      // Every start meets the same damaged file: the PC must not become a new PC each time.
      Config config = Config::fresh();
      config.node_id = node_id_of_damaged(*bytes);
      return config;
    }
    return fresh_saved(path);
  }
}

Config load(const std::filesystem::path& path, const LoadIo& io, bool* damaged_kept) {
  auto loaded = try_load(path, io, damaged_kept);
  if (loaded) return std::move(*loaded);
  kConfigLog.error("cannot read settings: {}", loaded.error());
  return Config::fresh();
}

NodeId node_id_of_damaged(std::string_view bytes) {
  constexpr std::string_view kKey = "\"node_id\"";
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t at = bytes.find(kKey); at != std::string_view::npos; at = bytes.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    while (i < bytes.size() && is_space(bytes[i])) ++i;
    if (i == bytes.size() || bytes[i] != ':') continue;
    ++i;
    while (i < bytes.size() && is_space(bytes[i])) ++i;
    std::uint64_t value = 0;
    bool digits = false;
    bool fits = true;
    for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
      const auto digit = static_cast<std::uint64_t>(bytes[i] - '0');
      if (value > (UINT64_MAX - digit) / 10) fits = false;
      value = value * 10 + digit;
      digits = true;
    }
    // A number cut short by the damage ("12.5", "1e3") is no id.
    const bool ends = i == bytes.size() || (bytes[i] != '.' && bytes[i] != 'e' && bytes[i] != 'E');
    if (digits && fits && ends && value != 0) return NodeId{value};
  }
  const Blake2sDigest digest = blake2s_256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::uint64_t id = 0;
  for (int k = 7; k >= 0; --k) id = (id << 8) | digest[static_cast<std::size_t>(k)];
  return NodeId{id != 0 ? id : 1};
}

}  // namespace config_detail

Result<Config> Config::try_load(const std::filesystem::path& path, bool* damaged_kept) {
  return config_detail::try_load(path, config_detail::LoadIo::system(), damaged_kept);
}

Config Config::load(const std::filesystem::path& path, bool* damaged_kept) {
  return config_detail::load(path, config_detail::LoadIo::system(), damaged_kept);
}

bool set_damaged_settings_aside(const std::filesystem::path& path) {
  const std::filesystem::path bad = with_extension(path, "json.bad");
  auto moved = move_aside(path, bad);
  if (!moved) return moved.error().kind() == ErrorKind::NotFound;
  kConfigLog.info("damaged settings file moved to {}; the settings are saved again", path_display(bad));
  return true;
}

}  // namespace tndl
