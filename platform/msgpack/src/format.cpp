/*
 * Maps each Format to a fixed lower-case name used in error texts. The writer starts its
 * invalid_argument messages with it, as in "uint 8 cannot hold 300". The returned views point at
 * string literals, so they stay valid for the whole program.
 */
#include "msgpack/format.hpp"

namespace msgpack {

std::string_view format_name(Format f) noexcept {
  switch (f) {
    case Format::PositiveFixint: return "positive fixint";
    case Format::NegativeFixint: return "negative fixint";
    case Format::Uint8: return "uint 8";
    case Format::Uint16: return "uint 16";
    case Format::Uint32: return "uint 32";
    case Format::Uint64: return "uint 64";
    case Format::Int8: return "int 8";
    case Format::Int16: return "int 16";
    case Format::Int32: return "int 32";
    case Format::Int64: return "int 64";
    case Format::Float32: return "float 32";
    case Format::Float64: return "float 64";
    case Format::Nil: return "nil";
    case Format::False: return "false";
    case Format::True: return "true";
    case Format::FixStr: return "fixstr";
    case Format::Str8: return "str 8";
    case Format::Str16: return "str 16";
    case Format::Str32: return "str 32";
    case Format::Bin8: return "bin 8";
    case Format::Bin16: return "bin 16";
    case Format::Bin32: return "bin 32";
    case Format::FixArray: return "fixarray";
    case Format::Array16: return "array 16";
    case Format::Array32: return "array 32";
    case Format::FixMap: return "fixmap";
    case Format::Map16: return "map 16";
    case Format::Map32: return "map 32";
    case Format::FixExt1: return "fixext 1";
    case Format::FixExt2: return "fixext 2";
    case Format::FixExt4: return "fixext 4";
    case Format::FixExt8: return "fixext 8";
    case Format::FixExt16: return "fixext 16";
    case Format::Ext8: return "ext 8";
    case Format::Ext16: return "ext 16";
    case Format::Ext32: return "ext 32";
  }
  // Reached only for a value outside the enumerators, such as one cast from an unchecked number.
  return "unknown format";
}

}  // namespace msgpack
