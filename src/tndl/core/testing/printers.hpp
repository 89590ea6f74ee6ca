#pragma once
// How test failures show the wire's messages, pairing errors and the desk's rects and
// points. GoogleTest finds these by the values' namespace.

#include <ostream>

#include "tndl/proto/wire/msg.hpp"
#include "tndl/proto/wire/pair.hpp"
#include "tndl/proto/wire/types.hpp"

namespace tndl {

// The kind, a Bye's reason, and the bytes on the wire.
void PrintTo(const Msg& msg, std::ostream* os);
// The kind by its name, and the text.
void PrintTo(const PairError& error, std::ostream* os);
void PrintTo(const Rect& r, std::ostream* os);
void PrintTo(const Point& p, std::ostream* os);

}  // namespace tndl
