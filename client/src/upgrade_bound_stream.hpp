#pragma once
// A stream layer under the WebSocket stream that bounds what the HTTP upgrade reads. Beast's
// client handshake reads the whole answer into memory, body included (up to 8 MiB of it), and
// offers no way to limit that, while a refused upgrade needs only its status line. While armed,
// this layer lets at most a set number of bytes through and then fails the read with
// `upgrade_answer_too_long()`; it keeps the status code of the answer's first line, so that the
// caller can still tell a refusal however the rest of its answer fails, this cut included.
// Unarmed, every read goes straight through.
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ondrel::client::detail {

class UpgradeErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ondrel.upgrade"; }
  std::string message(int) const override { return "resposta ao pedido de WebSocket longa demais"; }
};

inline boost::system::error_code upgrade_answer_too_long() {
  static const UpgradeErrorCategory category;
  return {1, category};
}

// The status code of an HTTP/1.x status line's start ("HTTP/1.1 429"), if `head` is one.
inline std::optional<unsigned> status_code_of(std::string_view head) {
  auto digit = [&](std::size_t i) { return head[i] >= '0' && head[i] <= '9'; };
  if (head.size() < 12 || !head.starts_with("HTTP/") || !digit(5) || head[6] != '.' || !digit(7) ||
      head[8] != ' ' || !digit(9) || !digit(10) || !digit(11)) {
    return std::nullopt;
  }
  return static_cast<unsigned>((head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0'));
}

template <class Next>
class UpgradeBoundStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit UpgradeBoundStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // From now on reads pass at most `limit` bytes in all, until `lift`.
  void arm(std::size_t limit) {
    armed_ = true;
    left_ = limit;
    head_size_ = 0;
  }
  void lift() { armed_ = false; }
  // The status code of what was read since `arm`, once its status line's start has arrived.
  std::optional<unsigned> status() const {
    return status_code_of(std::string_view(head_.data(), head_size_));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!armed_) {
            next_.async_read_some(b, std::move(handler));
          } else {
            boost::asio::async_compose<decltype(handler),
                                       void(boost::system::error_code, std::size_t)>(
                BoundedRead{*this, first_buffer(b, left_)}, handler, next_);
          }
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t kHeadBytes = 12;  // "HTTP/1.1 NNN"

  // Reads into the first buffer only, which a read of "some" bytes may always do.
  struct BoundedRead {
    UpgradeBoundStream& stream;
    boost::asio::mutable_buffer target;
    enum class Step { start, reading, refusing } step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::start:
          if (stream.left_ == 0) {
            // Completes from the executor, never inside this call.
            step = Step::refusing;
            boost::asio::post(std::move(self));
            return;
          }
          step = Step::reading;
          stream.next_.async_read_some(target, std::move(self));
          return;
        case Step::reading:
          stream.took(target, n);
          self.complete(ec, n);
          return;
        case Step::refusing:
          self.complete(upgrade_answer_too_long(), 0);
          return;
      }
    }
  };

  template <class Buffers>
  static boost::asio::mutable_buffer first_buffer(const Buffers& buffers, std::size_t limit) {
    for (boost::asio::mutable_buffer b : boost::beast::buffers_range_ref(buffers)) {
      if (b.size() > 0) return boost::asio::buffer(b, limit);
    }
    return {};
  }

  void took(boost::asio::mutable_buffer target, std::size_t n) {
    left_ -= n;
    const std::size_t kept = std::min(n, kHeadBytes - head_size_);
    if (kept == 0) return;
    std::memcpy(head_.data() + head_size_, target.data(), kept);
    head_size_ += kept;
  }

  Next next_;
  bool armed_ = false;
  std::size_t left_ = 0;
  std::array<char, kHeadBytes> head_{};
  std::size_t head_size_ = 0;
};

// The WebSocket stream's teardown goes to the layer below.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, UpgradeBoundStream<Next>& stream,
                    Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace ondrel::client::detail
