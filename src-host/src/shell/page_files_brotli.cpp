// Page files stored Brotli-compressed, as the build's page embedder on Linux writes them.
#include <brotli/decode.h>

#include <memory>

#include "shell/page_files.h"

namespace kestrava::shell {

Result<std::string> decompress(const PageFile& file) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return Status::Error("out of memory");
  std::string out;
  const std::uint8_t* next_in = file.data;
  std::size_t available_in = file.size;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t chunk[16384];
    std::uint8_t* next_out = chunk;
    std::size_t available_out = sizeof chunk;
    result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
  }
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return Status::Error("damaged page file");
  }
  return out;
}

}  // namespace kestrava::shell
