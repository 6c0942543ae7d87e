// A stream that the engine's controller serves line by line (GET /traffic, GET /logs): one
// JSON text per line, for as long as the request stays open. Followed on a thread of its
// own, from the host's side only, with the controller's secret.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine_controller.h"

namespace kestrava {

class ControllerStream {
 public:
  // Called on the stream's own thread for every whole line, without its line end.
  using LineHandler = std::function<void(const std::string& line)>;

  // Starts following GET `target` on `controller` at once. A stream that cannot be opened yet
  // (the engine is still starting), or that ends, is asked for again a moment later, until
  // the follower is destroyed.
  ControllerStream(EngineController controller, std::string target, LineHandler on_line);
  // Stops following and waits for the thread: `on_line` is not called once this returns.
  ~ControllerStream();
  ControllerStream(const ControllerStream&) = delete;
  ControllerStream& operator=(const ControllerStream&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The decoding of one stream's bytes: the answer's head, then its body as it comes, chunked
// or not. Kept apart from the socket so that it can be fed by hand.
class LineDecoder {
 public:
  enum class State { kHead, kBody, kRefused, kEnded };

  // Takes the next bytes of the answer and hands each whole line of its body to `on_line`.
  // An answer other than 200 is refused; the last chunk, or a line longer than any the
  // controller sends, ends the stream.
  State feed(const char* data, std::size_t size, const ControllerStream::LineHandler& on_line);

 private:
  enum class Chunk { kSize, kData, kDataEnd };
  void take_body(std::string_view bytes, const ControllerStream::LineHandler& on_line);

  State state_ = State::kHead;
  bool chunked_ = false;
  Chunk chunk_ = Chunk::kSize;
  std::size_t chunk_left_ = 0;
  std::string pending_;  // bytes not decoded yet
  std::string line_;     // the body's line not ended yet
};

}  // namespace kestrava
