#pragma once
// Whether a program file is the very image this process runs. Setup copies its own program
// file into the program folder; a process of the user could have put another file under its
// name after the loader mapped the genuine one (a running program file can be renamed). What
// the loader mapped cannot be swapped, so the file is checked against it: the file is laid out
// as the loader lays it out, its base relocations applied for where the image was loaded, and
// its headers (all but the image base, which the loader rewrites) and every section that the
// program cannot write (code, read-only data, the relocations themselves) must equal memory,
// byte for byte, but for the import address table, which the loader fills in.

#include <cstdint>
#include <span>

namespace tndl::app::setup {

// `file`: the program file's bytes. `image`: the mapped image, from its first byte for as many
// bytes as its headers' size of image. `load_address`: where the image lies. A file that is no
// well-formed PE, or whose relocations cannot be applied, is not the image.
bool is_same_program_image(std::span<const std::uint8_t> file, std::span<const std::uint8_t> image,
                           std::uint64_t load_address);

}  // namespace tndl::app::setup
