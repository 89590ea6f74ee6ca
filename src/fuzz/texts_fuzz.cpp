// Fuzz target: the readers of texts that come from the user, the settings file or another
// device: office and phone key texts, typed pairing codes, hex texts, and the phone list as
// the settings and Msg::Phones give it. On every input:
//   - a key text that parses gives its canonical form, which parses to itself and gives the
//     same key set;
//   - a code that normalizes is 6 ASCII digits, normalizes to itself and shows as "ddd ddd";
//   - hex that decodes encodes back to the same text, up to case;
//   - a normalized phone list keeps the list's rules (at most 32 entries, one per id, keys
//     canonical, names trimmed and then cut to 1 to 40 characters) and normalizing it again
//     changes at most the white space a cut left at a name's end;
//   - reading sealed phone keys back yields only phones whose key could be read.
// Input: the first byte picks the reader; the rest is its text, or for the phone lists a
// series of entries (id byte, name, key, sealed-key hex; each with a length byte).

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "tndl/core/contracts/platform.hpp"
#include "tndl/core/net/phones.hpp"
#include "tndl/core/settings/config.hpp"
#include "tndl/core/settings/names.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/base/utf8.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/wire/pair.hpp"

namespace {

using namespace tndl;
using fuzzing::check;

// Unseals by XOR with 0x5A; a sealed key that starts with 0xFF cannot be read on this PC.
class XorPlatform final : public DesklessPlatform {
 public:
  std::optional<Bytes> seal_key(std::span<const std::uint8_t> secret) const override { return flip(secret); }
  std::optional<Bytes> unseal_key(std::span<const std::uint8_t> sealed) const override {
    if (!sealed.empty() && sealed[0] == 0xFF) return std::nullopt;
    return flip(sealed);
  }

 private:
  static Bytes flip(std::span<const std::uint8_t> b) {
    Bytes out(b.begin(), b.end());
    for (auto& x : out) x ^= 0x5A;
    return out;
  }
};

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) (void)next_utf8_char(s, i);
  return n;
}

void key_text(std::string_view text) {
  auto canonical = parse_office_key(text);
  auto keys = keyset_from_key_text(text);
  check(canonical.has_value() == keys.has_value(), "a key text parses but gives no key set, or the other way");
  if (!canonical) return;
  check(parse_office_key(*canonical) == canonical, "a canonical key text is not its own canonical form");
  check(keyset_from_key_text(*canonical) == keys, "two writings of one key give different key sets");
}

void code_text(std::string_view text) {
  auto code = normalize_code(text);
  if (!code) return;
  check(code->size() == 6 && std::ranges::all_of(*code, [](char c) { return c >= '0' && c <= '9'; }),
        "a normalized code is not 6 ASCII digits");
  check(normalize_code(*code) == code, "a normalized code normalizes to something else");
  check(format_code(*code) == code->substr(0, 3) + " " + code->substr(3), "a code is shown wrongly");
}

void hex_text(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) return;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  check(hex_string(*bytes) == lower, "decoded hex does not encode back to its text");
}

void phone_lists(fuzzing::FuzzInput& in) {
  std::vector<PhoneEntry> entries;
  std::vector<PhoneConfig> configs;
  while (!in.empty() && entries.size() < 40) {
    const std::uint64_t id = in.u8() % 8;  // few ids, so that some repeat
    std::string name = in.short_text();
    std::string key = in.short_text();
    std::string sealed = in.short_text();
    entries.push_back(PhoneEntry{id, name, key});
    configs.push_back(PhoneConfig{id, name, sealed});
  }

  const std::vector<PhoneEntry> list = normalize_phone_list(entries);
  check(list.size() <= kMaxPhones, "more phones than the list may hold");
  std::set<std::uint64_t> ids;
  for (const PhoneEntry& p : list) {
    check(ids.insert(p.id).second, "a phone id twice in the list");
    check(parse_office_key(p.key) == p.key, "a phone key that is not canonical");
    check(!p.name.empty() && char_count(p.name) <= kMaxPhoneNameChars, "a phone name empty or too long");
    // Trimmed, then cut: the cut may end at a space, but nothing leads.
    const std::string_view trimmed = trim_unicode_white_space(p.name);
    check(!trimmed.empty() && p.name.starts_with(trimmed), "a phone name with white space in front");
  }
  // Normalizing again at most trims what a cut left at the end; a third time changes nothing.
  const std::vector<PhoneEntry> again = normalize_phone_list(list);
  check(again.size() == list.size(), "normalizing the phone list again drops phones");
  for (std::size_t i = 0; i < list.size(); ++i) {
    check(again[i].id == list[i].id && again[i].key == list[i].key &&
              again[i].name == trim_unicode_white_space(list[i].name),
          "normalizing the phone list again changes more than trailing white space");
  }
  check(normalize_phone_list(again) == again, "normalizing the phone list a third time changes it");
  check(collect_phone_keys(list).size() == list.size(), "a phone of the list without key set");

  // Read back in order: every phone whose sealed key can be read, with that key, and no
  // other.
  const XorPlatform platform;
  std::vector<PhoneEntry> readable;
  for (const PhoneConfig& c : configs) {
    auto sealed = hex_decode(c.key_sealed);
    if (!sealed) continue;
    auto plain = platform.unseal_key(*sealed);
    if (!plain) continue;
    const std::string key(plain->begin(), plain->end());
    if (is_valid_utf8(key)) readable.push_back(PhoneEntry{c.id, c.name, key});
  }
  check(phone_entries(configs, platform) == readable, "the phones read back are not those whose key can be read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput in(std::span<const std::uint8_t>(data, size));
  const std::uint8_t pick = in.u8();
  const auto rest = in.rest();
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (pick % 4) {
    case 0: key_text(text); break;
    case 1: code_text(text); break;
    case 2: hex_text(text); break;
    case 3: phone_lists(in); break;
  }
  return 0;
}
