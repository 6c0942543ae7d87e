#include "core/controller_stream.h"

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kestrava {

namespace {

using asio::ip::tcp;

// How soon a stream that could not be opened, or that ended, is asked for again: the engine
// counts a second's bytes only for the streams open then, so the first of them should come
// soon after the engine's start. Each failure in a row doubles the wait, up to the longest,
// so that an engine that refuses the stream is not asked five times a second for ever; a
// stream that brought a line starts again from the first wait.
constexpr std::chrono::milliseconds kFirstRetry{200};
constexpr std::chrono::milliseconds kLongestRetry{5000};
// No line the controller sends comes near this; a longer one means the answer is not the
// stream asked for.
constexpr std::size_t kMaxLine = 256 * 1024;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

LineDecoder::State LineDecoder::feed(const char* data, std::size_t size,
                                     const ControllerStream::LineHandler& on_line) {
  if (state_ == State::kRefused || state_ == State::kEnded) return state_;
  pending_.append(data, size);
  if (state_ == State::kHead) {
    const std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      if (pending_.size() > kMaxLine) state_ = State::kRefused;
      return state_;
    }
    const std::string head = lower(pending_.substr(0, head_end + 2));
    int status = 0;
    if (std::sscanf(head.c_str(), "http/1.%*d %d", &status) != 1 || status != 200) {
      state_ = State::kRefused;
      return state_;
    }
    chunked_ = head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos;
    pending_.erase(0, head_end + 4);
    state_ = State::kBody;
  }
  if (!chunked_) {
    const std::string bytes = std::exchange(pending_, std::string());
    take_body(bytes, on_line);
    return state_;
  }
  for (;;) {
    if (state_ != State::kBody) return state_;
    if (chunk_ == Chunk::kSize) {
      const std::size_t end = pending_.find("\r\n");
      if (end == std::string::npos) return state_;
      unsigned long long size_value = 0;
      if (std::sscanf(pending_.c_str(), "%llx", &size_value) != 1) {
        state_ = State::kRefused;
        return state_;
      }
      pending_.erase(0, end + 2);
      if (size_value == 0) {
        state_ = State::kEnded;
        return state_;
      }
      chunk_left_ = static_cast<std::size_t>(size_value);
      chunk_ = Chunk::kData;
    } else if (chunk_ == Chunk::kData) {
      if (pending_.empty()) return state_;
      const std::size_t take = std::min(chunk_left_, pending_.size());
      const std::string bytes = pending_.substr(0, take);
      pending_.erase(0, take);
      chunk_left_ -= take;
      if (chunk_left_ == 0) chunk_ = Chunk::kDataEnd;
      take_body(bytes, on_line);
    } else {
      if (pending_.size() < 2) return state_;
      pending_.erase(0, 2);
      chunk_ = Chunk::kSize;
    }
  }
}

void LineDecoder::take_body(std::string_view bytes, const ControllerStream::LineHandler& on_line) {
  for (char c : bytes) {
    if (c == '\n') {
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      if (!line_.empty() && on_line) on_line(line_);
      line_.clear();
    } else if (line_.size() < kMaxLine) {
      line_ += c;
    } else {
      state_ = State::kRefused;
      return;
    }
  }
}

// The stream is read with blocking calls on a thread of its own, not with asynchronous ones:
// an io_context on Windows waits, as it is destroyed, for every operation still pending, and
// a connect or a read cut short by closing its socket is not always reported as ended there.
// A blocking call ends when another thread shuts the socket down.
struct ControllerStream::Impl {
  EngineController controller;
  std::string request;
  LineHandler on_line;
  asio::io_context io;  // only for the sockets: nothing runs on it
  std::mutex mu;
  std::condition_variable stop_asked;
  bool stopping = false;           // guarded by mu
  tcp::socket* reading = nullptr;  // guarded by mu: the socket in use, for the stop
  std::thread thread;

  Impl(EngineController c, const std::string& target, LineHandler l)
      : controller(std::move(c)), on_line(std::move(l)) {
    request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
              controller.secret + "\r\nAccept: application/json\r\n\r\n";
  }

  // One request, read until it ends or fails; whether it brought a line.
  bool follow_once() {
    // Opened before the stop can see it: the stop then only shuts it down, which touches
    // nothing that the calls below change.
    tcp::socket socket(io);
    std::error_code ec;
    socket.open(tcp::v4(), ec);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return false;
      if (!ec) reading = &socket;
    }
    bool brought_a_line = false;
    if (!ec) {
      socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                   static_cast<unsigned short>(controller.port)),
                     ec);
    }
    if (!ec) asio::write(socket, asio::buffer(request), ec);
    {
      // A stop that came before the socket was connected could not shut it down.
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) ec = asio::error::operation_aborted;
    }
    LineDecoder decoder;
    std::array<char, 4096> chunk{};
    while (!ec) {
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (n == 0) continue;
      const LineDecoder::State state =
          decoder.feed(chunk.data(), n, [this, &brought_a_line](const std::string& line) {
            brought_a_line = true;
            on_line(line);
          });
      if (state == LineDecoder::State::kRefused || state == LineDecoder::State::kEnded) break;
    }
    std::lock_guard<std::mutex> lock(mu);
    reading = nullptr;
    std::error_code ignored;
    socket.close(ignored);
    return brought_a_line;
  }

  void run() {
    std::chrono::milliseconds wait = kFirstRetry;
    for (;;) {
      if (follow_once()) wait = kFirstRetry;
      std::unique_lock<std::mutex> lock(mu);
      if (stop_asked.wait_for(lock, wait, [this] { return stopping; })) return;
      wait = std::min(wait * 2, kLongestRetry);
    }
  }
};

ControllerStream::ControllerStream(EngineController controller, std::string target,
                                   LineHandler on_line)
    : impl_(std::make_unique<Impl>(std::move(controller), target, std::move(on_line))) {
  Impl& impl = *impl_;
  impl.thread = std::thread([&impl] { impl.run(); });
}

ControllerStream::~ControllerStream() {
  Impl& impl = *impl_;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    impl.stopping = true;
    std::error_code ignored;
    if (impl.reading) impl.reading->shutdown(tcp::socket::shutdown_both, ignored);
  }
  impl.stop_asked.notify_all();
  if (impl.thread.joinable()) impl.thread.join();
}

}  // namespace kestrava
