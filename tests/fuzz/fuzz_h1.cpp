// HTTP/1.1 codec fed from memory: no input may crash it, hang it or make it
// break its contract with the connection.

#include <cstddef>
#include <cstdint>

#include "fuzz_codec_driver.hpp"
#include "http/h1_codec.hpp"
#include "http/sniffing_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velora::http;
  // Through the sniffer too: most inputs choose HTTP/1.1 there at once.
  bool sniff = size > 0 && (data[0] & 0x80) != 0;
  fuzz::Driver driver([sniff](CodecContext context) -> std::unique_ptr<Codec> {
    if (sniff) return std::make_unique<SniffingCodec>(std::move(context));
    return std::make_unique<H1Codec>(std::move(context));
  });
  driver.run(data, size);
  return 0;
}
