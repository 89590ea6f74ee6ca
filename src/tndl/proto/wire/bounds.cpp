#include "tndl/proto/wire/bounds.hpp"

#include <fmt/format.h>

namespace tndl {
namespace {

void bound_picture(FilesInfo& files) {
  if (files.picture && !file_picture_in_bounds(*files.picture)) files.picture.reset();
}

void bound_content(ClipContent& content) {
  if (auto* f = std::get_if<ClipContent::Files>(&content)) bound_picture(f->files);
}

bool text_too_large(const ClipContent& content) {
  const auto* t = std::get_if<ClipContent::Text>(&content);
  return t && t->text.size() > kMaxClipTextBytes;
}

}  // namespace

bool file_picture_in_bounds(const FilePicture& picture) {
  if (picture.width > kMaxFilePictureSide || picture.height > kMaxFilePictureSide) return false;
  return picture.pixels.size() <= std::size_t{picture.width} * picture.height * 4;
}

std::optional<std::string> bound_received(Msg& msg) {
  if (auto* clip = msg.get_if<Msg::Clipboard>()) {
    if (text_too_large(clip->offer.content)) {
      return fmt::format("a clipboard text of {} bytes is larger than a copy may be ({} bytes)",
                         std::get<ClipContent::Text>(clip->offer.content).text.size(), kMaxClipTextBytes);
    }
    bound_content(clip->offer.content);
  } else if (auto* shelf = msg.get_if<Msg::Shelf>()) {
    std::erase_if(shelf->items, [](const ShelfItem& item) { return text_too_large(item.content); });
    for (auto& item : shelf->items) bound_content(item.content);
  } else if (auto* info = msg.get_if<Msg::DragInfo>()) {
    if (info->details) {
      if (auto* files = std::get_if<DragKind::Files>(&info->details->kind)) bound_picture(files->files);
    }
  } else if (auto* receive = msg.get_if<Msg::ReceiveFiles>()) {
    bound_picture(receive->files);
  }
  return std::nullopt;
}

}  // namespace tndl
