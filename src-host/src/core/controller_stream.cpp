#include "core/controller_stream.h"

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <cstdio>
#include <thread>

namespace kestrava {

namespace {

using asio::ip::tcp;

// How soon a stream that could not be opened, or that ended, is asked for again: the engine
// counts a second's bytes only for the streams open then, so the first of them should come
// soon after the engine's start.
constexpr std::chrono::milliseconds kRetryAfter{200};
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

struct ControllerStream::Impl {
  EngineController controller;
  std::string target;
  LineHandler on_line;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::socket socket{io};
  asio::steady_timer retry{io};
  std::array<char, 4096> chunk{};
  std::string request;
  LineDecoder decoder;
  std::thread thread;

  Impl(EngineController c, std::string t, LineHandler l)
      : controller(std::move(c)), target(std::move(t)), on_line(std::move(l)) {
    request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
              controller.secret + "\r\nAccept: application/json\r\n\r\n";
  }

  void open() {
    decoder = LineDecoder();
    std::error_code ignored;
    socket.close(ignored);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                 static_cast<unsigned short>(controller.port));
    socket.async_connect(endpoint, [this](std::error_code ec) {
      if (ec) return again();
      asio::async_write(socket, asio::buffer(request), [this](std::error_code wec, std::size_t) {
        if (wec) return again();
        read_more();
      });
    });
  }

  void read_more() {
    socket.async_read_some(asio::buffer(chunk), [this](std::error_code ec, std::size_t n) {
      if (n > 0) {
        const LineDecoder::State state = decoder.feed(chunk.data(), n, on_line);
        if (state == LineDecoder::State::kRefused || state == LineDecoder::State::kEnded)
          return again();
      }
      if (ec) return again();
      read_more();
    });
  }

  void again() {
    std::error_code ignored;
    socket.close(ignored);
    retry.expires_after(kRetryAfter);
    retry.async_wait([this](std::error_code ec) {
      if (!ec) open();
    });
  }
};

ControllerStream::ControllerStream(EngineController controller, std::string target,
                                   LineHandler on_line)
    : impl_(std::make_unique<Impl>(std::move(controller), std::move(target), std::move(on_line))) {
  Impl& impl = *impl_;
  impl.open();
  impl.thread = std::thread([&impl] { impl.io.run(); });
}

ControllerStream::~ControllerStream() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kestrava
