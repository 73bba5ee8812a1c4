// HTTP/2 codec fed from memory after the connection preface: no sequence of
// frames may crash it, hang it or make it break its contract with the
// connection.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_codec_driver.hpp"
#include "http/h2_codec.hpp"
#include "http/sniffing_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velora::http;
  if (size < 2) return 0;
  std::string input(reinterpret_cast<const char*>(data), 2);
  input += SniffingCodec::H2_PREFACE;
  input.append(reinterpret_cast<const char*>(data + 2), size - 2);
  fuzz::Driver driver([](CodecContext context) -> std::unique_ptr<Codec> {
    return std::make_unique<H2Codec>(std::move(context));
  });
  driver.run(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  return 0;
}
