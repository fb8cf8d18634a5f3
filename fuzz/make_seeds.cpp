// Writes the fuzzer's seed corpus into the directory given: one file per record, every kind in its
// canonical form and in the other encodings the decoder accepts (index keys and kinds, binary
// keys, array snapshot rows, other integer and float widths), so mutations start near each path.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "msgpack/writer.hpp"
#include "test_support/l2_records.hpp"

namespace {

using msgpack::Format;
using msgpack::Writer;

void save(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s/%s\n", dir.c_str(), name.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  namespace tr = quillon::test_records;

  const auto all = tr::one_of_each_kind();
  for (std::size_t k = 0; k < all.size(); ++k)
    save(dir, "canonical_" + std::string(tr::kind_name(all[k])), tr::encode_envelope(1000 + k, all[k]));
  save(dir, "canonical_snapshot_50", tr::encode_envelope(7, tr::snapshot_of(50)));

  Writer w;
  // Depth by field index, kind by index, seq as uint 64, fields after a few unknown entries.
  w.map(11).str("extra").map(1).str("nested").array(2).nil().ext(1, "x");
  w.uint(0, Format::Uint8).str("ABAT").str("type").uint(0).str("seq").uint(55, Format::Uint64);
  w.uint(1).integer(-3, Format::Int32).uint(2, Format::Uint64).integer(2).uint(3).bin("bid");
  w.uint(4).f32(3.5f).uint(5).integer(-7, Format::Int64).uint(6).str("EDGX", Format::Str8);
  w.uint(9).boolean(true);
  save(dir, "depth_by_index", w.take());

  // Binary keys and texts, map 16, trade with the price as an integer.
  w.map(6, Format::Map16).bin("seq").uint(9, Format::Uint32).bin("type").bin("trade").bin("symbol").bin("ABAT");
  w.bin("time").str("09:30:00").bin("price").integer(3).bin("size").integer(100, Format::Uint16);
  save(dir, "trade_binary_keys", w.take());

  // Snapshot rows as arrays of four and five elements and as maps with index keys.
  w.map(5).str("seq").uint(3).str("type").uint(4, Format::Uint64).str("symbol").str("ABAT");
  w.str("bids").array(2);
  w.array(4).integer(0).str("bid").f64(3.25).integer(500);
  w.array(5).integer(1).str("bid").f64(3.24).integer(300).str("ARCA");
  w.str("asks").array(1, Format::Array16);
  w.map(4).uint(0).integer(0).uint(1).str("ask").uint(2, Format::Uint8).f64(3.26).uint(3).integer(100);
  save(dir, "snapshot_mixed_rows", w.take());

  // LULD without an indicator and with one given as nil, then a trailing byte.
  w.map(5).str("seq").uint(1).str("type").str("luld").str("symbol").str("ABAT").str("limit_up").f64(4.0);
  w.str("limit_down").integer(3);
  save(dir, "luld_no_indicator", w.take());
  w.map(6).str("type").uint(6).str("seq").uint(2).str("symbol").str("ABAT").str("limit_up").f64(4.0);
  w.str("limit_down").f64(3.0).str("indicator").nil().byte(0xc1);
  save(dir, "luld_nil_indicator_trailing", w.take());
  return 0;
}
