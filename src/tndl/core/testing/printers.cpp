#include "tndl/core/testing/printers.hpp"

#include "tndl/proto/base/hex.hpp"

namespace tndl {

void PrintTo(const Msg& msg, std::ostream* os) {
  *os << msg_name(msg);
  if (const auto* bye = msg.get_if<Msg::Bye>()) *os << " \"" << bye->reason << "\"";
  *os << " " << hex_string(encode_msg(msg));
}

void PrintTo(const PairError& error, std::ostream* os) {
  switch (error.kind) {
    case PairError::Kind::NoCode: *os << "NoCode"; break;
    case PairError::Kind::Busy: *os << "Busy"; break;
    case PairError::Kind::WrongCode: *os << "WrongCode"; break;
    case PairError::Kind::OlderProgram: *os << "OlderProgram"; break;
    case PairError::Kind::Failed: *os << "Failed"; break;
  }
  *os << " \"" << error.text << "\"";
}

void PrintTo(const Rect& r, std::ostream* os) { *os << "Rect(" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ")"; }

void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

}  // namespace tndl
