#include "tndl/proto/wire/msg.hpp"

#include <array>

namespace tndl {

namespace {

// In tag order; checked against the variant's size below.
constexpr std::array<const char*, 73> kMsgNames = {
    "Hello",            "Bye",                 "Ping",
    "Pong",             "Enter",               "Leave",
    "MouseMove",        "MouseButton",         "Wheel",
    "Key",              "Power",               "TypeText",
    "Shelf",            "OfficeQuery",         "OfficeState",
    "OfficeCommand",    "RemoteInput",         "ScreensChanged",
    "Layout",           "Clipboard",           "BecomeMain",
    "TransferStart",    "TransferAccept",      "FileChunk",
    "FileEnd",          "TransferEnd",         "TransferAbort",
    "FetchClipboardFiles", "ListWindows",      "WindowList",
    "OpenViewer",       "StreamRequest",       "StreamStart",
    "StreamFrame",      "StreamExact",         "StreamInput",
    "StreamTitle",      "StreamEnd",           "DragQuery",
    "DragInfo",         "DragHandoff",         "ReceiveWindow",
    "ReceiveFiles",     "ScreenRequest",       "StreamAction",
    "MonitorRequest",   "DisplayModesQuery",   "DisplayModeList",
    "SetDisplayMode",   "DisplayModeChanged",  "KeepDisplayMode",
    "UpdateOffer",      "UpdateChunk",         "UpdateDone",
    "UpdateResult",     "Phones",              "RelayRegister",
    "RelayRegistered",  "RelayConnect",        "RelayPeer",
    "RelayIncoming",    "RelayError",          "RemoteHello",
    "RemoteAccept",     "PairRequest",         "PairWelcome",
    "SpanShow",         "SpanRequest",         "StreamPlace",
    "FilesMoved",       "reserved",            "PhonePairRequest",
    "PhoneWelcome",
};
static_assert(kMsgNames.size() == Msg::kCount);

void write_msg(Writer& w, const Msg& msg) {
  w.variant_index(msg.tag());
  std::visit([&w](const auto& kind) { wire_write(w, kind); }, msg.value);
}

}  // namespace

const char* power_action_name(PowerAction action) {
  switch (action) {
    case PowerAction::Lock:
      return "Lock";
    case PowerAction::Sleep:
      return "Sleep";
    case PowerAction::Restart:
      return "Restart";
    case PowerAction::ShutDown:
      return "ShutDown";
  }
  return "Lock";
}

Msg::Msg(const Msg&) = default;
Msg::Msg(Msg&&) noexcept = default;
Msg& Msg::operator=(const Msg&) = default;
Msg& Msg::operator=(Msg&&) noexcept = default;
Msg::~Msg() = default;
bool operator==(const Msg& a, const Msg& b) { return a.value == b.value; }

void encode_msg_into(const Msg& msg, Bytes& out) {
  Writer counter;
  write_msg(counter, msg);
  out.reserve(out.size() + counter.size());
  Writer w(out);
  write_msg(w, msg);
}

Bytes encode_msg(const Msg& msg) {
  Bytes out;
  encode_msg_into(msg, out);
  return out;
}

DecodeResult<Msg> decode_msg(std::span<const std::uint8_t> input) {
  Reader r(input);
  auto tag = r.variant_index(Msg::kCount);
  if (!tag) return unexpected<DecodeError>(tag.error());
  Msg::Variant value;
  auto st = wire_detail::read_alternative(r, value, *tag, std::make_index_sequence<Msg::kCount>{});
  if (!st) return unexpected<DecodeError>(st.error());
  return Msg(std::move(value));
}

const char* msg_name(const Msg& msg) { return kMsgNames[msg.tag()]; }

}  // namespace tndl
