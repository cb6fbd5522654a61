#include "ondrel/json/reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

namespace ondrel::json {

namespace {

namespace bj = boost::json;

// Builds the value tree from the parser's events. Finished values wait on one stack until their
// container closes, so each array or object is allocated once with its final size.
class TreeBuilder {
 public:
  // The stacks are kept per thread between reads, so that a read of a typical message allocates
  // only for the tree itself.
  struct Scratch {
    std::vector<Member> pending;
    std::vector<std::string> open_keys;
  };

  TreeBuilder(Scratch& scratch, std::size_t max_values)
      : pending_(scratch.pending), open_keys_(scratch.open_keys), values_left_(max_values) {
    pending_.clear();
    open_keys_.clear();
  }

  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  Value take_root() { return std::move(pending_.back().second); }
  bool too_many_values() const { return too_many_values_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code& ec) { return count(ec) && open(); }
  bool on_array_end(std::size_t n, bj::error_code&) {
    Array elements;
    elements.reserve(n);
    for (auto it = pending_.end() - static_cast<std::ptrdiff_t>(n); it != pending_.end(); ++it) {
      elements.push_back(std::move(it->second));
    }
    return close(n, std::move(elements));
  }

  bool on_object_begin(bj::error_code& ec) { return count(ec) && open(); }
  bool on_object_end(std::size_t n, bj::error_code&) {
    Object members(std::make_move_iterator(pending_.end() - static_cast<std::ptrdiff_t>(n)),
                   std::make_move_iterator(pending_.end()));
    return close(n, std::move(members));
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    return count(ec) && add(take_part(s));
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) {
    return count(ec) && add_number(s);
  }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) {
    return count(ec) && add_number(s);
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    return count(ec) && add_number(s);
  }

  bool on_bool(bool b, bj::error_code& ec) { return count(ec) && add(b); }
  bool on_null(bj::error_code& ec) { return count(ec) && add(nullptr); }

  // Comments are off in the parser's options; these are never called.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // One more value; false (and the read fails) once there are more than allowed.
  bool count(bj::error_code& ec) {
    if (values_left_ == 0) {
      too_many_values_ = true;
      ec = bj::error::exception;
      return false;
    }
    --values_left_;
    return true;
  }

  // The text so far (from the parts of a value split by the parser) followed by `last`.
  std::string take_part(bj::string_view last) {
    if (part_.empty()) return std::string(last.data(), last.size());
    part_.append(last.data(), last.size());
    return std::exchange(part_, {});
  }

  bool add_number(bj::string_view s) { return add(Value::Number{take_part(s)}); }

  // A finished value, made in place from `content`, becomes the next element or the member under
  // the key just read.
  template <class Content>
  bool add(Content&& content) {
    pending_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key_)),
                          std::forward_as_tuple(std::forward<Content>(content)));
    key_.clear();
    return true;
  }

  // A container begins: the key it is the value of waits until it closes.
  bool open() {
    open_keys_.push_back(std::move(key_));
    key_.clear();
    return true;
  }

  template <class Container>
  bool close(std::size_t n, Container&& container) {
    pending_.resize(pending_.size() - n);
    key_ = std::move(open_keys_.back());
    open_keys_.pop_back();
    return add(std::forward<Container>(container));
  }

  std::vector<Member>& pending_;
  std::vector<std::string>& open_keys_;
  std::string key_;
  std::string part_;
  std::size_t values_left_;
  bool too_many_values_ = false;
};

bj::parse_options strict_options() {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, std::size_t max_values) {
  thread_local TreeBuilder::Scratch scratch;
  // An unusually large text leaves no large buffers behind.
  constexpr std::size_t kKeptCapacity = 256;
  struct Trim {
    TreeBuilder::Scratch& s;
    ~Trim() {
      s.pending.clear();
      s.open_keys.clear();
      if (s.pending.capacity() > kKeptCapacity) s.pending.shrink_to_fit();
      if (s.open_keys.capacity() > kKeptCapacity) s.open_keys.shrink_to_fit();
    }
  } trim{scratch};
  bj::basic_parser<TreeBuilder> parser(strict_options(), scratch, max_values);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == bj::error::too_deep) {
    return std::unexpected("JSON aninhado demais (mais de " + std::to_string(kMaxDepth) +
                           " níveis)");
  }
  if (parser.handler().too_many_values()) {
    return std::unexpected("JSON com mais de " + std::to_string(max_values) + " valores");
  }
  if (ec) return std::unexpected("JSON inválido na posição " + std::to_string(used));
  // The parser stops after the value and its trailing whitespace; anything left is not JSON.
  if (used != text.size() || !parser.done()) {
    return std::unexpected("texto depois do valor JSON na posição " + std::to_string(used));
  }
  return parser.handler().take_root();
}

}  // namespace ondrel::json
