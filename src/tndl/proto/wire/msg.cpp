#include "tndl/proto/wire/msg.hpp"

#include <array>
#include <limits>
#include <utility>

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

template <class T>
Msg::Msg(T&& kind)
  requires kIsKind<std::remove_cvref_t<T>>
    : value(std::in_place_index<kIndexOf<std::remove_cvref_t<T>>>, std::forward<T>(kind)) {}

// Each kind's constructor, for each way a caller hands the kind over. Every kind is listed
// once (an instantiation twice does not compile, nor one of a type that is no kind), and the
// count below holds them all.
#define TNDL_MSG_KINDS(X) X(Hello) X(Bye) X(Ping) X(Pong) X(Enter) X(Leave) X(MouseMove) \
  X(MouseButton) X(Wheel) X(Key) X(Power) X(TypeText) X(Shelf) X(OfficeQuery) X(OfficeState) \
  X(OfficeCommand) X(RemoteInput) X(ScreensChanged) X(Layout) X(Clipboard) X(BecomeMain) \
  X(TransferStart) X(TransferAccept) X(FileChunk) X(FileEnd) X(TransferEnd) X(TransferAbort) \
  X(FetchClipboardFiles) X(ListWindows) X(WindowList) X(OpenViewer) X(StreamRequest) \
  X(StreamStart) X(StreamFrame) X(StreamExact) X(StreamInput) X(StreamTitle) X(StreamEnd) \
  X(DragQuery) X(DragInfo) X(DragHandoff) X(ReceiveWindow) X(ReceiveFiles) X(ScreenRequest) \
  X(StreamAction) X(MonitorRequest) X(DisplayModesQuery) X(DisplayModeList) X(SetDisplayMode) \
  X(DisplayModeChanged) X(KeepDisplayMode) X(UpdateOffer) X(UpdateChunk) X(UpdateDone) \
  X(UpdateResult) X(Phones) X(RelayRegister) X(RelayRegistered) X(RelayConnect) X(RelayPeer) \
  X(RelayIncoming) X(RelayError) X(RemoteHello) X(RemoteAccept) X(PairRequest) X(PairWelcome) \
  X(SpanShow) X(SpanRequest) X(StreamPlace) X(FilesMoved) X(Reserved) X(PhonePairRequest) \
  X(PhoneWelcome)
#define TNDL_MSG_KIND_CONSTRUCTORS(K) \
  template Msg::Msg(Msg::K&&);          \
  template Msg::Msg(Msg::K&);           \
  template Msg::Msg(const Msg::K&);
TNDL_MSG_KINDS(TNDL_MSG_KIND_CONSTRUCTORS)
#define TNDL_MSG_ONE_KIND(K) +1
static_assert(0 TNDL_MSG_KINDS(TNDL_MSG_ONE_KIND) == Msg::kCount);
#undef TNDL_MSG_ONE_KIND
#undef TNDL_MSG_KIND_CONSTRUCTORS
#undef TNDL_MSG_KINDS

Msg::Msg(Variant v) : value(std::move(v)) {}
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

namespace {

constexpr auto kFileChunkTag = static_cast<std::uint32_t>(Msg::kIndexOf<Msg::FileChunk>);
static_assert(Msg::kIndexOf<Msg::Hello> == 0 && Msg::kIndexOf<Msg::FileChunk> == 23 && Msg::kIndexOf<Msg::PhoneWelcome> == 72 &&
              !Msg::kIsKind<int> && !Msg::kIsKind<Msg>);
// Read here field by field: the index, the data, the flag.
static_assert(std::is_same_v<decltype(Msg::FileChunk::wire_fields(std::declval<Msg::FileChunk&>())),
                             std::tuple<std::uint32_t&, Bytes&, bool&>>);

// The fields of a FileChunk before its data; the reader is left at the data.
DecodeResult<std::pair<std::uint32_t, std::uint64_t>> read_chunk_head(Reader& r) {
  auto tag = r.variant_index(Msg::kCount);
  if (!tag) return unexpected<DecodeError>(tag.error());
  if (*tag != kFileChunkTag) return decode_fail(DecodeErrorKind::UnknownVariant);
  auto index = r.u32();
  if (!index) return unexpected<DecodeError>(index.error());
  auto len = r.count();
  if (!len) return unexpected<DecodeError>(len.error());
  return std::pair(*index, *len);
}

// A FileChunk cut around data of `data_len` bytes: its index and flag, once the length field
// says the same.
DecodeResult<std::pair<std::uint32_t, bool>> decode_chunk_around(std::span<const std::uint8_t> head,
                                                                 std::size_t data_len,
                                                                 std::span<const std::uint8_t> tail) {
  Reader r(head);
  auto fields = read_chunk_head(r);
  if (!fields) return unexpected<DecodeError>(fields.error());
  // The length runs past the end of the message.
  if (fields->second != data_len) return decode_fail(DecodeErrorKind::UnexpectedEnd);
  Reader after(tail);
  auto compressed = after.boolean();
  if (!compressed) return unexpected<DecodeError>(compressed.error());
  return std::pair(fields->first, *compressed);
}

}  // namespace

void encode_file_chunk_parts(const Msg::FileChunk& chunk, Bytes& head, Bytes& tail) {
  Writer before(head);
  before.variant_index(kFileChunkTag);
  before.u32(chunk.index);
  before.count(chunk.data.size());
  Writer after(tail);
  after.boolean(chunk.compressed);
}

std::optional<ChunkDataPlace> file_chunk_data_place(std::span<const std::uint8_t> head) {
  Reader r(head);
  auto fields = read_chunk_head(r);
  if (!fields || fields->second > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return ChunkDataPlace{head.size() - r.remaining(), static_cast<std::size_t>(fields->second)};
}

DecodeResult<Msg> decode_file_chunk(std::span<const std::uint8_t> head, Bytes data, std::span<const std::uint8_t> tail) {
  auto fields = decode_chunk_around(head, data.size(), tail);
  if (!fields) return unexpected<DecodeError>(fields.error());
  return Msg(Msg::FileChunk{fields->first, std::move(data), fields->second});
}

DecodeResult<Msg> decode_file_chunk_apart(std::span<const std::uint8_t> head, std::size_t data_len,
                                          std::span<const std::uint8_t> tail) {
  auto fields = decode_chunk_around(head, data_len, tail);
  if (!fields) return unexpected<DecodeError>(fields.error());
  return Msg(Msg::FileChunk{fields->first, Bytes(), fields->second});
}

const char* msg_name(const Msg& msg) { return kMsgNames[msg.tag()]; }

}  // namespace tndl
