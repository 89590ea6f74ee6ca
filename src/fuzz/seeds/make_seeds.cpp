// Writes the seed inputs of every fuzz target into the folder given (src/fuzz/corpus), one
// folder per target: valid messages, beacons with and without a key and phone copies,
// handshakes and whole exchanges of each network script, layouts, key texts and settings.
// Built and run by hand after a change of a target's input format:
//   cmake --build build/fuzz --target make-seeds && build/fuzz/bin/make-seeds src/fuzz/corpus
// Inputs that hold fresh random values (keys, SPAKE2 messages) are made by the targets
// themselves from the script steps, so the seeds stay the same from run to run.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/scripts.hpp"
#include "tndl/core/settings/config.hpp"
#include "tndl/core/stream/encoder.hpp"
#include "tndl/core/stream/tiles.hpp"
#include "tndl/core/transfer/records.hpp"
#include "tndl/proto/base/hex.hpp"
#include "tndl/proto/crypto/keys.hpp"
#include "tndl/proto/crypto/noise.hpp"
#include "tndl/proto/testing/sample_msgs.hpp"
#include "tndl/proto/wire/beacon.hpp"
#include "tndl/proto/wire/channel.hpp"
#include "tndl/proto/wire/msg.hpp"
#include "tndl/proto/wire/pair.hpp"
#include "tndl/proto/wire/wire.hpp"

namespace {

using namespace tndl;
using namespace tndl::fuzzing;
namespace fs = std::filesystem;

fs::path root;

void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds byte strings in the order the targets read them.
struct Out {
  Bytes b;
  Out& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Out& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  Out& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
  Out& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  Out& raw(const Bytes& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Out& short_bytes(const Bytes& v) { return u8(static_cast<std::uint8_t>(v.size())).raw(v); }
  Out& short_text(std::string_view v) { return short_bytes(text(v)); }
  Out& step(Step s) { return u8(static_cast<std::uint8_t>(s)); }
};

std::string file_name(std::string_view name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '-';
  return out;
}

// ----- decode_msg and recv_msg ------------------------------------------------------------

void msg_seeds() {
  for (const Msg& m : testing::sample_msgs()) put("decode_msg", file_name(msg_name(m)), encode_msg(m));

  // recv_msg: transport messages (op 0) holding whole messages, a message in two fragments,
  // and the first frame of a real initiator (op 0xFF).
  for (const Msg& m : {Msg(Msg::Hello{}), Msg(Msg::Ping{7}), Msg(Msg::Bye{"bye"}), testing::sample_msgs()[1]}) {
    Bytes plain{0};
    const Bytes enc = encode_msg(m);
    plain.insert(plain.end(), enc.begin(), enc.end());
    put("recv_msg", "one-" + file_name(msg_name(m)), Out{}.u8(0).u16(static_cast<std::uint16_t>(plain.size())).raw(plain).b);
  }
  {
    const Bytes enc = encode_msg(Msg::Bye{"a reason long enough to be cut in two"});
    Bytes first{1};
    first.insert(first.end(), enc.begin(), enc.begin() + 10);
    Bytes second{0};
    second.insert(second.end(), enc.begin() + 10, enc.end());
    Out o;
    o.u8(0).u16(static_cast<std::uint16_t>(first.size())).raw(first);
    o.u8(0).u16(static_cast<std::uint16_t>(second.size())).raw(second);
    put("recv_msg", "two-fragments", o.b);
  }
  {
    // A large FileChunk twice, received with a room for its data and then without: its head in
    // a first fragment, 19 generated fragments of 60,000 bytes of data (op 3), and a last one
    // with 4 bytes of data and the flag after it.
    constexpr std::size_t kFragment = 60000, kFragments = 19, kLast = 4;
    Bytes head{1}, tail;
    encode_file_chunk_parts(Msg::FileChunk{3, Bytes(kFragments * kFragment + kLast), false}, head, tail);
    Bytes last{0, 'd', 'a', 't', 'a'};
    last.insert(last.end(), tail.begin(), tail.end());
    Out o;
    for (int i = 0; i < 2; ++i) {
      o.u8(0).u16(static_cast<std::uint16_t>(head.size())).raw(head);
      o.u8(3).u8(kFragments).u16(kFragment);
      o.u8(0).u16(static_cast<std::uint16_t>(last.size())).raw(last);
    }
    put("recv_msg", "large-chunk-with-room-and-without", o.b);
  }
  {
    auto hs = HandshakeState::create(*link_noise_builder(*keyset_from_key_text("ABCD-EFGH-JKMN-PQRS"), true));
    std::array<std::uint8_t, kMaxFrame> buf{};
    const std::size_t n = *hs->write_message({}, buf);
    put("recv_msg", "handshake-first-frame",
        Out{}.u8(0xFF).u16(static_cast<std::uint16_t>(n)).raw(Bytes(buf.begin(), buf.begin() + n)).b);
  }
}

// ----- parse_beacon and discovery ---------------------------------------------------------

Beacon sample_beacon(std::uint64_t node) {
  Beacon b;
  b.protocol = 13;
  b.node = NodeId{node};
  b.name = "PC " + std::to_string(node);
  b.tcp_port = 47322;
  b.role = Role::Client;
  b.main_epoch = 5;
  b.screens = {Rect{0, 0, 1920, 1080}, Rect{1920, 0, 2560, 1440}};
  b.version = "0.9.4";
  b.fingerprint = "FUZZ-0000";
  return b;
}

void beacon_seeds() {
  KeySet fuzz_keys;  // the key parse_beacon_fuzz checks with
  fuzz_keys.label = "FUZZ-0000";
  for (std::size_t i = 0; i < fuzz_keys.beacon_key.size(); ++i) fuzz_keys.beacon_key[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  put("parse_beacon", "office-with-key", encode_beacon(kOfficeBeaconTag, sample_beacon(2), fuzz_keys));
  put("parse_beacon", "office-without-key", encode_beacon(kOfficeBeaconTag, sample_beacon(3), std::nullopt));
  put("parse_beacon", "phone-copy", encode_beacon(kPhoneBeaconTag, sample_beacon(4), fuzz_keys));

  // discovery: sender, clock step, datagram. Built beacons: kind 1 + key choice * 2 + tag * 16.
  const auto built = [](Out& o, std::uint8_t kind, std::uint8_t node) {
    o.u8(kind).u8(0).u8(1).u8(node).short_text("PC").u16(47322).u8(1).u32(5).u8(1);
    o.i32(0).i32(0).i32(1920).i32(1080).short_text("0.9.4").short_text("");
  };
  {
    Out o;
    o.u8(3).u8(7).u8(20).u8(5);  // from 10.0.7.x
    built(o, 1 | (0 << 1), 2);     // sealed with the office key
    o.u8(3).u8(1).u8(21).u8(5);
    built(o, 1 | (2 << 1), 3);     // another office
    o.u8(0).u8(1);                 // from 127.0.0.1
    built(o, 1 | (0 << 1), 4);
    put("discovery", "office-beacons", o.b);
  }
  {
    Out o;
    o.u8(3).u8(7).u8(20).u8(5);
    built(o, 1 | (1 << 1) | (1 << 4), 2);  // a phone copy sealed with a phone's key
    o.u8(3).u8(7).u8(20).u8(5);
    built(o, 1 | (4 << 1), 5);             // no key
    put("discovery", "phone-copy-and-keyless", o.b);
  }
  {
    const Bytes raw = encode_beacon(kOfficeBeaconTag, sample_beacon(9), *keyset_from_key_text("ABCD-EFGH-JKMN-PQRS"));
    Out o;
    o.u8(4).u8(1).u8(2).u8(0).u8(0).u16(static_cast<std::uint16_t>(raw.size())).raw(raw);
    put("discovery", "raw-office-beacon", o.b);
  }
}

// ----- settings ---------------------------------------------------------------------------

void settings_seeds() {
  Config c;
  c.node_id = NodeId{0x1122334455667788ull};
  put("settings", "defaults", text(*config_to_json(c)));
  c.name = "Front desk";
  c.key_sealed = "00112233";
  c.role = Role::Main;
  c.main_epoch = 9;
  c.layout = testing::sample_layout();
  c.phones = {PhoneConfig{5, "Anna", "a1b2"}};
  c.macs = {MacEntry{NodeId{7}, {MacAddress{0, 17, 34, 51, 68, 85}}}};
  c.off_desk = {NodeId{8}};
  c.remote_password = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  put("settings", "filled", text(*config_to_json(c)));
}

// ----- desk -------------------------------------------------------------------------------

Bytes layout_bytes(const Layout& l) {
  Bytes out;
  Writer w(out);
  wire_write(w, l);
  return out;
}

Out& query(Out& o, std::uint8_t from, std::uint8_t dir, std::int32_t x, std::int32_t y, std::uint8_t to,
           std::uint8_t w40, std::uint8_t h40) {
  return o.u8(from).u8(dir).i32(x).i32(y).u8(to).u8(w40).u8(h40);
}

void desk_seeds() {
  Layout two;
  two.cells = {Cell{NodeId{1}, "A", {Rect{0, 0, 1920, 1080}}, {Point{0, 0}}},
               Cell{NodeId{2}, "B", {Rect{0, 0, 1920, 1080}}, {Point{1920, 0}}}};
  two.main = NodeId{1};
  Out o{layout_bytes(two)};
  query(o, 0, 1, 1919, 500, 1, 10, 10);
  query(o, 1, 0, 0, 500, 0, 10, 10);
  put("desk", "side-by-side", o.b);

  Layout many;
  many.cells = {Cell{NodeId{1}, "A", {Rect{0, 0, 1920, 1080}, Rect{-1280, 0, 1280, 1024}}, {Point{0, 0}, Point{-1280, 56}}},
                Cell{NodeId{2}, "B", {Rect{0, 0, 2560, 1440}}, {Point{0, -1440}}},
                Cell{NodeId{3}, "C", {Rect{0, 0, 1920, 1080}}, {Point{1928, 300}}}};
  Out m{layout_bytes(many)};
  query(m, 0, 2, 900, 0, 1, 60, 20);
  query(m, 0, 1, 1919, 1000, 2, 20, 20);
  put("desk", "three-pcs", m.b);
  put("desk", "sample", layout_bytes(testing::sample_layout()));
}

// ----- texts ------------------------------------------------------------------------------

void text_seeds() {
  put("texts", "key", text(std::string("\x00", 1) + "ABCD-EFGH-JKMN-PQRS"));
  put("texts", "key-typed", text(std::string("\x00", 1) + " abcd efgh jkmn pqrs "));
  put("texts", "code", text("\x01" "123 456"));
  put("texts", "code-hyphens", text("\x01" "-12-34-56-"));
  put("texts", "hex", text("\x02" "00ffA5b6"));
  Out phones;
  phones.u8(3);
  for (std::uint8_t id : {1, 2, 1}) {
    const std::string key = id == 2 ? "PHON-E222-2222-2222" : "PHON-E111-1111-1111";
    Bytes sealed = text(key);
    for (auto& b : sealed) b ^= 0x5A;
    phones.u8(id).short_text(id == 2 ? "  Ben  " : "Anna").short_text(key).short_text(hex_string(sealed));
  }
  put("texts", "phones", phones.b);
}

// ----- incoming and outgoing --------------------------------------------------------------

// Message steps in the order scripted_msg reads them.
Out& hello(Out& o, LinkKind kind, std::uint32_t node = 0x4242) {
  o.step(Step::Message).u8(0).u8(2).u32(node).short_text("Desk 2").u32(1).u8(0).short_text("0.9.4");
  return o.u8(static_cast<std::uint8_t>(kind)).u8(0);
}
Out& message(Out& o, const Msg& m) { return o.step(Step::Message).u8(7).short_bytes(encode_msg(m)); }

void incoming_seeds() {
  const auto role = [](IncomingRole r, std::uint8_t flags = 0) {
    return Out{}.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(r) | flags));
  };
  {
    Out o = role(IncomingRole::Stranger);
    o.step(Step::Initiate).step(Step::Read);
    put("incoming", "stranger-handshake", o.b);
  }
  {
    Out o = role(IncomingRole::Stranger, kCodeShown);
    o.step(Step::Opening).step(Step::Read).step(Step::Spake).u8(0).step(Step::SpakeFinish).step(Step::Initiate);
    o.step(Step::Message).u8(1).u32(42).short_text("Desk 2").step(Step::Read);
    put("incoming", "stranger-pairing", o.b);
  }
  for (bool phone : {false, true}) {
    Out o = role(IncomingRole::Joiner, phone ? kPhoneCode : 0);
    o.step(Step::Opening).step(Step::Read).step(Step::Spake).u8(0).step(Step::SpakeFinish).step(Step::Initiate);
    if (phone) {
      o.step(Step::Message).u8(2).short_text("my phone");
    } else {
      o.step(Step::Message).u8(1).u32(42).short_text("Desk 2");
    }
    o.step(Step::Read);
    put("incoming", phone ? "joiner-phone-code" : "joiner-pc-code", o.b);
  }
  {
    Out o = role(IncomingRole::OfficePc);
    o.step(Step::Initiate);
    hello(o, LinkKind::Control).step(Step::Read);
    o.step(Step::Message).u8(5).u32(9).step(Step::Read);
    message(o, Msg::Bye{"done"});
    put("incoming", "office-control-link", o.b);
  }
  {
    Out o = role(IncomingRole::OfficePc, kMainPc);
    o.step(Step::Initiate);
    hello(o, LinkKind::Data).step(Step::Read);
    o.step(Step::Message).u8(3).step(Step::Read);
    put("incoming", "office-data-link", o.b);
  }
  {
    Out o = role(IncomingRole::OfficePc);
    o.step(Step::Initiate);
    hello(o, LinkKind::Update).step(Step::Read);
    message(o, Msg::UpdateOffer{"1.0.0", 1000, {}}).step(Step::Read);
    put("incoming", "office-update-push", o.b);
  }
  {
    Out o = role(IncomingRole::Phone, kMainPc);
    o.step(Step::Initiate);
    hello(o, LinkKind::Data, 0x77).step(Step::Read);
    o.step(Step::Message).u8(3).step(Step::Read);
    put("incoming", "phone-data-link", o.b);
  }
  {
    Out o = role(IncomingRole::Phone);
    o.step(Step::Initiate);
    hello(o, LinkKind::Control, 0x77).step(Step::Read);
    put("incoming", "phone-asks-control-link", o.b);
  }
}

void outgoing_seeds() {
  const auto call = [](OutgoingCall c, bool knows, LinkKind kind = LinkKind::Control) {
    return Out{}.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) | (knows ? kListenerKnows : 0) |
                                              (static_cast<std::uint8_t>(kind) << kLinkKindShift)));
  };
  for (bool knows : {false, true}) {
    const std::string tail = knows ? "-knows" : "-stranger";
    {
      Out o = call(OutgoingCall::PairAsJoiner, knows);
      o.step(Step::Read).step(Step::Raw).short_bytes({1}).step(Step::Spake).u8(0).step(Step::SpakeFinish).step(Step::Respond);
      put("outgoing", "pair" + tail, o.b);
    }
    {
      Out o = call(OutgoingCall::JoinWithCode, knows);
      o.step(Step::Read).step(Step::Raw).short_bytes({1}).step(Step::Spake).u8(0).step(Step::SpakeFinish).step(Step::Respond);
      o.step(Step::Read);
      message(o, Msg::PairWelcome{"ABCD-EFGH-JKMN-PQRS", "Main\x01 PC"});
      put("outgoing", "join" + tail, o.b);
    }
    {
      Out o = call(OutgoingCall::LinkHandshake, knows);
      o.step(Step::Respond);
      put("outgoing", "handshake" + tail, o.b);
    }
    for (LinkKind kind : {LinkKind::Control, LinkKind::Data, LinkKind::Update}) {
      Out o = call(OutgoingCall::OpenDataLink, knows, kind);
      o.step(Step::Respond).step(Step::Read);
      hello(o, kind);
      put("outgoing", "data-link-" + std::to_string(static_cast<int>(kind)) + tail, o.b);
    }
  }
  {
    Out o = call(OutgoingCall::JoinWithCode, true);
    o.step(Step::Read).step(Step::Raw).short_bytes({1}).step(Step::Spake).u8(0).step(Step::SpakeFinish).step(Step::Respond);
    o.step(Step::Read);
    message(o, Msg::Bye{"the code was stopped on the main PC"});
    put("outgoing", "join-bye", o.b);
  }
  {
    Out o = call(OutgoingCall::PairAsJoiner, false);
    o.step(Step::Read).step(Step::Raw).short_bytes({3});
    put("outgoing", "pair-busy", o.b);
  }
  {
    Out o = call(OutgoingCall::RelayInitiator, false);
    o.step(Step::Read).step(Step::Raw).short_bytes({0, 3, 1, 2, 3});
    put("outgoing", "relay-initiator", o.b);
  }
  {
    Out o = call(OutgoingCall::RelayResponder, false);
    o.step(Step::RelayInitiate).step(Step::Read);
    put("outgoing", "relay-responder", o.b);
  }
}

}  // namespace

// ----- stream_msgs and exact_tile -------------------------------------------------------------

// A BGRA picture of w × h with content that differs from pixel to pixel.
Bytes stream_picture(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  Bytes p(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    p[i * 4] = static_cast<std::uint8_t>(i * 7 + seed);
    p[i * 4 + 1] = static_cast<std::uint8_t>(i / w * 3);
    p[i * 4 + 2] = static_cast<std::uint8_t>(i % w * 5 + seed);
    p[i * 4 + 3] = 255;
  }
  return p;
}

void stream_seeds() {
  // A script of length-prefixed messages as a serving PC sends them: real H.264 pictures, exact
  // tiles of the right and the wrong size, input and a title.
  const auto script = [](const std::vector<Msg>& msgs) {
    Out o;
    for (const Msg& m : msgs) {
      const Bytes e = encode_msg(m);
      o.u16(static_cast<std::uint16_t>(e.size())).raw(e);
    }
    return o.b;
  };
  VideoEncoder encoder(30, std::nullopt, false, nullptr);
  const Bytes a = stream_picture(64, 48, 1);
  Bytes b = a;
  for (std::size_t i = 0; i < 200; ++i) b[i * 4] ^= 0x55;
  const Bytes first = encode_video_frame(encoder, a, 64, 48)->bytes;
  const Bytes second = encode_video_frame(encoder, b, 64, 48)->bytes;
  FrameBuffer pixels;
  pixels.assign(b.begin(), b.end());
  const Picture picture(std::move(pixels), 64, 48);
  const auto tiles = collect_exact_tiles(std::vector<std::uint32_t>{0}, picture);
  put("stream_msgs", "frames-and-tiles",
      script({Msg::StreamStart{64, 48, "seed"}, Msg::StreamFrame{64, 48, first, {}},
              Msg::StreamFrame{60, 40, second, Bytes{0x01}}, Msg::StreamExact{60, 40, tiles},
              Msg::StreamExact{64, 48, tiles}, Msg::StreamInput{WindowInput::Key{KeyEvent{0x1E, 0x41, false, false}}},
              Msg::StreamInput{WindowInput::Button{PointerButton::Left, true, 3, 4}}, Msg::StreamTitle{"t"}}));
  put("stream_msgs", "exact-first",
      script({Msg::StreamExact{64, 48, tiles}, Msg::StreamFrame{0, 48, first, {}},
              Msg::StreamFrame{64, 48, first, Bytes{0x00}}}));

  // Exact tiles: width, height and index as u16 each, then the tile's data.
  const Bytes source = stream_picture(130, 70, 3);
  for (std::uint16_t index : {std::uint16_t{0}, std::uint16_t{5}}) {
    put("exact_tile", "tile-" + std::to_string(index),
        Out{}.u16(130).u16(70).u16(index).raw(encode_tile(130, 70, source, 520, index)).b);
  }
  put("exact_tile", "garbage", Out{}.u16(64).u16(64).u16(0).raw(Bytes{0xF0, 1, 2, 3}).b);
}

void transfer_seeds() {
  // The transfer messages one by one, as the message target reads them.
  const Msg::TransferStart tree{7, TransferKind::Sent,
                                {{"t", 0, true}, {"t/a.txt", 10, false}, {"t/b.txt", 0, false},
                                 {"t/big.bin", 1536 * 1024, false}, {"c.txt", 3, false}},
                                10 + 1536 * 1024 + 3};
  const Bytes zeros(kBlockSize, 0);
  const Bytes packed = compress_block(zeros, true).data;
  const Bytes text_block(5000, 'x');
  const Bytes packed_text = compress_block(text_block, true).data;
  put("transfer_msgs", "start", encode_msg(tree));
  put("transfer_msgs", "start-fetched",
      encode_msg(Msg::TransferStart{8, TransferKind::Fetched, {{"photo.jpg", 4, false}}, 4}));
  put("transfer_msgs", "accept", encode_msg(Msg::TransferAccept{}));
  put("transfer_msgs", "chunk-plain", encode_msg(Msg::FileChunk{1, text("0123456789"), false}));
  put("transfer_msgs", "chunk-compressed", encode_msg(Msg::FileChunk{3, packed, true}));
  put("transfer_msgs", "chunk-compressed-text", encode_msg(Msg::FileChunk{0, packed_text, true}));
  put("transfer_msgs", "file-end", encode_msg(Msg::FileEnd{1}));
  put("transfer_msgs", "end", encode_msg(Msg::TransferEnd{}));
  put("transfer_msgs", "abort", encode_msg(Msg::TransferAbort{"unsafe path refused: ../x"}));

  // Whole exchanges as the receive target reads them: length-prefixed messages, the first one
  // a TransferStart of its own or straight away the blocks of the target's fixed list.
  const auto script = [](const std::vector<Msg>& msgs) {
    Out o;
    for (const Msg& m : msgs) {
      const Bytes e = encode_msg(m);
      o.u16(static_cast<std::uint16_t>(e.size())).raw(e);
    }
    return o.b;
  };
  const Bytes half = compress_block(Bytes(512 * 1024, 0), true).data;
  put("transfer_receive", "fixed-list-whole",
      script({Msg::FileChunk{1, text("0123456789"), false}, Msg::FileEnd{1}, Msg::FileEnd{2},
              Msg::FileChunk{3, packed, true}, Msg::FileChunk{3, half, true}, Msg::FileEnd{3},
              Msg::FileChunk{4, text("abc"), false}, Msg::FileEnd{4}, Msg::TransferEnd{}}));
  put("transfer_receive", "fixed-list-broken-off",
      script({Msg::FileChunk{1, text("0123456789"), false}, Msg::FileEnd{1}, Msg::FileChunk{3, packed, true}}));
  put("transfer_receive", "own-list-numbered-names",
      script({Msg::TransferStart{9, TransferKind::Sent,
                                 {{"d", 0, true}, {"d/x.txt", 2, false}, {"d/X.txt", 2, false}, {"d/x.txt", 1, false},
                                  {"d/e", 0, true}, {"d/e/n.bin", 5000, false}, {"d", 1, false}},
                                 5006},
              Msg::FileChunk{1, text("ab"), false}, Msg::FileEnd{1}, Msg::FileChunk{2, text("c"), false},
              Msg::FileChunk{2, text("d"), false}, Msg::FileEnd{2}, Msg::FileChunk{3, text("e"), false},
              Msg::FileEnd{3}, Msg::FileChunk{5, packed_text, true}, Msg::FileEnd{5},
              Msg::FileChunk{6, text("f"), false}, Msg::FileEnd{6}, Msg::TransferEnd{}}));
  put("transfer_receive", "own-list-aborted",
      script({Msg::TransferStart{10, TransferKind::Fetched, {{"a.txt", 4, false}, {"b.txt", 4, false}}, 8},
              Msg::FileChunk{0, text("abcd"), false}, Msg::FileEnd{0}, Msg::TransferAbort{"the source went away"}}));
}

// ----- remote access ----------------------------------------------------------------------

void remote_seeds() {
  // The readers of remote_texts: a PHC string, a name (limit 60), a relay setting, an input.
  put("remote_texts", "phc", text("\x00$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzYWx0$"
                                  "wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA"));
  put("remote_texts", "name", text(std::string(1, static_cast<char>(1 + 4 * 60)) + "Front\x1b[2J \xE2\x80\xAE" "desk"));
  put("remote_texts", "relay", text("\x02relay.example.net:47400"));
  put("remote_texts", "input", text("\x03secret\r\n"));
  // remote_session: the header (announced key, full control, a password stored), then steps.
  const auto hello = [](std::uint8_t header, std::uint8_t password) {
    Out o;
    o.u8(header).u8(0).short_text("Home laptop").u8(password);
    if (password == 2) o.short_text("guess");
    return o.b;
  };
  put("remote_session", "right-password", hello(0x06, 1));
  put("remote_session", "right-password-view-only", hello(0x04, 1));
  put("remote_session", "wrong-password", hello(0x06, 2));
  put("remote_session", "no-password-stored", hello(0x02, 1));
  put("remote_session", "unannounced-key", hello(0x07, 1));
  Out other;
  other.u8(0x06).u8(1).short_bytes(encode_msg(Msg::Ping{0}));
  put("remote_session", "first-message-not-hello", other.b);
  Out garbage;
  garbage.u8(0x06).u8(2).short_bytes(text("not a message"));
  put("remote_session", "undecryptable", garbage.b);
}

// ----- update_receive and update_texts ----------------------------------------------------
void update_seeds() {
  // update_receive, the made-to-fit form (odd first byte): version byte (0.9.3 + v % 4), tweak
  // (0: the offer fits the file; 1, 2: its size one more, one less; 3: its digest off), chunk
  // size (1 + c % 64), then the file.
  const std::string program = "v=0.9.5 a program that is newer than the one that runs here";
  const auto fitted = [&](std::uint8_t version, std::uint8_t tweak, std::uint8_t cut) {
    return Out{}.u8(1).u8(version).u8(tweak).u8(cut).raw(text(program)).b;
  };
  put("update_receive", "newer-whole", fitted(2, 0, 15));
  put("update_receive", "newer-one-byte-chunks", fitted(3, 0, 0));
  put("update_receive", "same-version", fitted(1, 0, 15));
  put("update_receive", "older", fitted(0, 0, 15));
  put("update_receive", "one-byte-more-than-offered", fitted(2, 2, 15));
  put("update_receive", "one-byte-less-than-offered", fitted(2, 1, 15));
  put("update_receive", "another-digest", fitted(2, 3, 15));
  // The frames form (even first byte): each a 2-byte length and one encoded message.
  const auto frames = [](std::initializer_list<Msg> msgs) {
    Out o;
    o.u8(0);
    for (const Msg& m : msgs) {
      const Bytes enc = encode_msg(m);
      o.u16(static_cast<std::uint16_t>(enc.size())).raw(enc);
    }
    return o.b;
  };
  const Bytes piece(40, 0x41);
  std::array<std::uint8_t, 32> digest{};
  digest.fill(0x5A);
  put("update_receive", "frames-damaged",
      frames({Msg::UpdateOffer{"0.9.5", 80, digest}, Msg::UpdateChunk{piece}, Msg::UpdateChunk{piece}, Msg::UpdateDone{}}));
  put("update_receive", "frames-empty-chunk",
      frames({Msg::UpdateOffer{"0.9.5", 80, digest}, Msg::UpdateChunk{Bytes{}}, Msg::UpdateChunk{piece}}));
  put("update_receive", "frames-too-big", frames({Msg::UpdateOffer{"0.9.5", 268435457, digest}, Msg::UpdateDone{}}));
  put("update_receive", "frames-refused-drained",
      frames({Msg::UpdateOffer{"0.9.4", 40, digest}, Msg::UpdateChunk{piece}, Msg::UpdateDone{}}));
  put("update_receive", "frames-not-an-offer", frames({Msg::UpdateDone{}, Msg::Ping{0}}));

  // update_texts: 0 two versions split at a NUL, 1 a port list, 2 a text to lower case.
  put("update_texts", "versions", text(std::string("\x00" "0.9.10-beta\0" "0.9.4", 18)));
  put("update_texts", "versions-odd", text(std::string("\x00" "+1..x.18446744073709551616\0" "1", 29)));
  put("update_texts", "ports", text("\x01" "47321-47324, 47332,*"));
  put("update_texts", "lower", text("\x02" "TANDREL \xC3\x84\xC3\x96 \xCE\xA3\xCE\x91\xCE\xA3 \xC4\xB0"));
}

// ----- setup_texts ------------------------------------------------------------------------
void setup_seeds() {
  std::string args(1, '\0');
  for (std::string_view a : {"--setup", "/S", "--dir", "C:\\My Apps\\", "--for-user", "R&D\\anna"}) {
    if (args.size() > 1) args.push_back('\0');
    args += a;
  }
  put("setup_texts", "args", text(args));
  put("setup_texts", "folder", text("\x01" "C:\\Program Files\\.\\Tandrel"));
  put("setup_texts", "folder-unc", text("\x01" "\\\\?\\UNC\\server\\share"));
  Out renames;
  renames.u8(2);
  for (std::string_view part : {"\\??\\C:\\Program Files\\Tandrel\\tandrel.exe", "", "*1\\??\\C:\\x", "y", ""}) {
    for (char c : part) renames.u8(static_cast<std::uint8_t>(c)).u8(0);
    renames.u8(0).u8(0);
  }
  put("setup_texts", "renames", renames.b);
  put("setup_texts", "log", text("\x03" "2026-01-01 10:00:00.000  Copying the program\r\n\r\n"));
  put("setup_texts", "task", text("\x04" "<Exec><Command>&quot;C:\\T\\tandrel.exe&quot;</Command>"));
  put("setup_texts", "service", text("\x05" "\"C:\\Program Files\\Tandrel\\tandrel.exe\" --service"));
}

// Frames an app writes on the agent's pipe (little-endian): input records, picture requests,
// and the answers the app reads (after the two bytes that choose the size it asked for).
void agent_seeds() {
  const auto le32 = [](Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto record = [&](Bytes& b, std::uint32_t type) {
    le32(b, type);
    b.insert(b.end(), 36, 0);
    b[b.size() - 36 + 4] = 0x41;
  };
  Bytes input;
  le32(input, 1 + 2 * 40);
  input.push_back(1);
  record(input, 1);
  record(input, 0);
  Bytes picture;
  for (const auto& [w, h] : {std::pair{1, 1}, std::pair{16385, 1}, std::pair{3, 2}}) {
    le32(picture, 17);
    picture.push_back(2);
    le32(picture, static_cast<std::uint32_t>(-40));
    le32(picture, 7);
    le32(picture, static_cast<std::uint32_t>(w));
    le32(picture, static_cast<std::uint32_t>(h));
  }
  put("agent_pipe", "input-frame", input);
  put("agent_pipe", "picture-requests", picture);
  Bytes both = input;
  both.insert(both.end(), picture.begin(), picture.end());
  both.insert(both.end(), {0, 0, 0, 0});  // length 0 ends the connection
  both.insert(both.end(), input.begin(), input.end());
  put("agent_pipe", "input-pictures-bad-frame", both);
  Bytes answers = {1, 0};  // the app asked for 2 x 1
  le32(answers, 2);
  le32(answers, 1);
  answers.insert(answers.end(), 8, 0x7F);
  answers.insert(answers.end(), 8, 0);
  put("agent_pipe", "answers", answers);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-seeds <corpus folder>\n");
    return 2;
  }
  root = argv[1];
  msg_seeds();
  beacon_seeds();
  settings_seeds();
  desk_seeds();
  text_seeds();
  incoming_seeds();
  outgoing_seeds();
  stream_seeds();
  transfer_seeds();
  remote_seeds();
  update_seeds();
  setup_seeds();
  agent_seeds();
  return 0;
}
