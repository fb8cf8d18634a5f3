#pragma once
// The wire encodings of MessagePack, one name per first-byte form. The relay's acceptance rules
// depend on the exact encoding of a value (an index key may be a uint 8 but not a uint 16), so the
// reader reports it and the writer can be told to produce any of them.
#include <cstdint>
#include <string_view>

namespace msgpack {

enum class Format : std::uint8_t {
  PositiveFixint,
  NegativeFixint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Int8,
  Int16,
  Int32,
  Int64,
  Float32,
  Float64,
  Nil,
  False,
  True,
  FixStr,
  Str8,
  Str16,
  Str32,
  Bin8,
  Bin16,
  Bin32,
  FixArray,
  Array16,
  Array32,
  FixMap,
  Map16,
  Map32,
  FixExt1,
  FixExt2,
  FixExt4,
  FixExt8,
  FixExt16,
  Ext8,
  Ext16,
  Ext32,
};

// The family a format belongs to.
enum class Type : std::uint8_t { Nil, Bool, Int, Float, Str, Bin, Array, Map, Ext };

constexpr Type type_of(Format f) noexcept {
  switch (f) {
    case Format::PositiveFixint:
    case Format::NegativeFixint:
    case Format::Uint8:
    case Format::Uint16:
    case Format::Uint32:
    case Format::Uint64:
    case Format::Int8:
    case Format::Int16:
    case Format::Int32:
    case Format::Int64: return Type::Int;
    case Format::Float32:
    case Format::Float64: return Type::Float;
    case Format::Nil: return Type::Nil;
    case Format::False:
    case Format::True: return Type::Bool;
    case Format::FixStr:
    case Format::Str8:
    case Format::Str16:
    case Format::Str32: return Type::Str;
    case Format::Bin8:
    case Format::Bin16:
    case Format::Bin32: return Type::Bin;
    case Format::FixArray:
    case Format::Array16:
    case Format::Array32: return Type::Array;
    case Format::FixMap:
    case Format::Map16:
    case Format::Map32: return Type::Map;
    default: return Type::Ext;
  }
}

// Lower-case names for error texts ("uint 16", "fixstr").
std::string_view format_name(Format f) noexcept;

}  // namespace msgpack
