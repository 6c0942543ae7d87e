#include "shell/page_files.h"

#include <brotli/decode.h>

#include <memory>

namespace kestrava::shell {

const PageFile* find_page_file(std::span<const PageFile> files, std::string_view key) {
  for (const PageFile& file : files)
    if (file.key == key) return &file;
  return nullptr;
}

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

Response serve_page_file(std::span<const PageFile> files, const std::string& content_policy,
                         const std::string& path) {
  const PageFile* file = find_page_file(files, path);
  if (file == nullptr) return {404, "text/plain", "not found", {}};
  Result<std::string> body = decompress(*file);
  if (!body.ok()) return {500, "text/plain", body.message(), {}};
  Response response{200, std::string(file->media_type), std::move(body).value(), {}};
  if (file->media_type == "text/html")
    response.headers.emplace_back("Content-Security-Policy", content_policy);
  return response;
}

}  // namespace kestrava::shell
