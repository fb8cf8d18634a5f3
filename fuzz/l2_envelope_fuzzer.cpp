// L2Envelope::decode on arbitrary bytes, under ASan and UBSan. Besides "no crash, no leak, no
// undefined behaviour", a record that decodes must survive the relay's own encoding unchanged:
// that catches a decoder that accepts a value it cannot represent faithfully.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quillon/l2_types.hpp"
#include "test_support/l2_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = quillon::L2Envelope::decode(std::span<const std::uint8_t>(data, size));
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  const auto canonical = quillon::test_records::encode_envelope(decoded->seq, decoded->message);
  auto again = quillon::L2Envelope::decode(canonical);
  if (!again.ok()) std::abort();
  if (quillon::test_records::encode_envelope(again->seq, again->message) != canonical) std::abort();
  return 0;
}
