// Value trees built by the reader (json_reader.h): parse(), readValue(), and
// the large nested containers kept as their text until first looked at.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/json_reader.h"

namespace lorwick::support::json {
namespace {

// The member with a repeated key that comes last wins, at its own position;
// earlier members with that key are dropped.
void dropRepeatedKeys(Object& o) {
  const std::size_t n = o.size();
  if (n < 2) return;
  std::vector<bool> keep;
  if (n <= 16) {
    bool repeated = false;
    for (std::size_t i = 1; i < n && !repeated; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (o[i].first == o[j].first) {
          repeated = true;
          break;
        }
      }
    }
    if (!repeated) return;
    keep.assign(n, true);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (o[i].first == o[j].first) {
          keep[i] = false;
          break;
        }
      }
    }
  } else {
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(n);
    for (std::size_t i = 0; i < n; ++i) last[o[i].first] = i;
    if (last.size() == n) return;
    keep.assign(n, true);
    for (std::size_t i = 0; i < n; ++i) keep[i] = last[o[i].first] == i;
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    if (w != i) o[w] = std::move(o[i]);
    ++w;
  }
  o.erase(o.begin() + static_cast<std::ptrdiff_t>(w), o.end());
}

// A nested array or object that holds more values than this is not built
// but kept as its text (see json.h): building it would cost tens of bytes per
// value, many times the text of a small one. The fuzzing build sets a small
// limit, so that small inputs take that road too.
#ifndef LORWICK_JSON_DEFER_AFTER
#define LORWICK_JSON_DEFER_AFTER 16384
#endif
constexpr std::size_t kDeferAfterValues = LORWICK_JSON_DEFER_AFTER;

// Room made in a container when its first value comes: most hold a few
// (a message's four members, a call's name and arguments), and growing one
// from a single element costs an allocation and a move at each doubling.
constexpr std::size_t kFirstRoom = 4;

// A few open containers are kept in place; deeper values spill to the heap.
template <class T, std::size_t N>
class SmallStack {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& back() { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }
  void push(T t) {
    if (size_ < N) {
      inline_[size_] = t;
    } else {
      spill_.push_back(t);
    }
    ++size_;
  }
  void pop() {
    if (size_ > N) spill_.pop_back();
    --size_;
  }

 private:
  T inline_[N];
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

}  // namespace

namespace detail {

// Where the text of a container kept as text lives: a deferred container that
// is being read shares its source with the containers it keeps in turn; text
// the caller owns gets copied.
struct DeferSource {
  std::shared_ptr<const std::string> text;
  std::size_t base = 0;  // where the reader's text starts in it
};

// Builds values in place from the reader, one container level at a time.
class TreeBuilder {
 public:
  TreeBuilder(Reader& r, const DeferSource* source) : r_(r), source_(source) {}

  bool build(Value& root) {
    // An open container: the value it is built in, the values read before it
    // was opened, and where its opening bracket is.
    struct Open {
      Value* v;
      std::size_t nodes;
      std::size_t at;
    };
    SmallStack<Open, 16> open;
    std::size_t nodes = 0;  // values read (a container kept as text counts one)
    Value* target = &root;
    for (;;) {
      // A value starts: read it into `target`.
      bool complete = true;
      switch (r_.peek()) {
        case Reader::Kind::kNone:
          return false;
        case Reader::Kind::kNull:
          if (!r_.readNull()) return false;
          target->v_.emplace<std::nullptr_t>();
          break;
        case Reader::Kind::kBool: {
          bool b = false;
          if (!r_.readBool(b)) return false;
          target->v_.emplace<bool>(b);
          break;
        }
        case Reader::Kind::kNumber: {
          std::string_view token;
          if (!r_.readNumber(token)) return false;
          target->v_.emplace<Number>(Number{std::string(token)});
          break;
        }
        case Reader::Kind::kString:
          if (!r_.readString(target->v_.emplace<std::string>())) return false;
          break;
        case Reader::Kind::kArray: {
          const std::size_t at = r_.offset();
          if (!r_.beginArray()) return false;
          Array& a = target->v_.emplace<Array>();
          if (r_.nextElement()) {
            a.reserve(kFirstRoom);
            open.push(Open{target, nodes, at});
            target = &a.emplace_back();
            complete = false;
          } else if (r_.failed()) {
            return false;
          }
          break;
        }
        case Reader::Kind::kObject: {
          const std::size_t at = r_.offset();
          if (!r_.beginObject()) return false;
          Object& o = target->v_.emplace<Object>();
          std::string_view key;
          if (r_.nextKey(key)) {
            o.reserve(kFirstRoom);
            open.push(Open{target, nodes, at});
            target = &o.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                     std::forward_as_tuple())
                          .second;
            complete = false;
          } else if (r_.failed()) {
            return false;
          }
          break;
        }
      }
      // The value is complete: on to the next one of the innermost container,
      // closing every container that ends here.
      while (complete) {
        if (open.empty()) return true;
        ++nodes;
        Open& top = open.back();
        if (nodes - top.nodes > kDeferAfterValues && open.size() > 1) {
          if (!defer(*top.v, top.at)) return false;
          nodes = top.nodes;
          open.pop();
          continue;
        }
        if (std::holds_alternative<Array>(top.v->v_)) {
          Array& a = std::get<Array>(top.v->v_);
          if (r_.nextElement()) {
            target = &a.emplace_back();
            complete = false;
            break;
          }
        } else {
          Object& o = std::get<Object>(top.v->v_);
          std::string_view key;
          if (r_.nextKey(key)) {
            target = &o.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                     std::forward_as_tuple())
                          .second;
            complete = false;
            break;
          }
          if (!r_.failed()) dropRepeatedKeys(o);
        }
        if (r_.failed()) return false;
        open.pop();
      }
    }
  }

 private:
  // The innermost open container, partly read, is kept as its text instead:
  // what was built of it goes, the rest of it is checked, and `v` becomes the
  // deferred container, complete.
  bool defer(Value& v, std::size_t at) {
    // Its nesting, itself counted, may go as deep as the text's still allows.
    const int depthLeft = r_.maxDepth() - r_.depth() + 1;
    if (!r_.skipRest()) return false;
    Deferred d;
    d.size = r_.offset() - at;
    d.maxDepth = depthLeft;
    if (source_ != nullptr) {
      d.source = source_->text;
      d.begin = source_->base + at;
    } else {
      d.source = std::make_shared<const std::string>(r_.text().substr(at, d.size));
    }
    v = Value(std::move(d));
    return true;
  }

  Reader& r_;
  const DeferSource* source_;
};

class Unread {
 public:
  explicit Unread(Deferred text) : text_(std::move(text)) {}

  const Deferred& text() const { return text_; }

  // What the text holds, read at the first call. The text was checked when it
  // was kept; should it not read all the same, the call throws, as no array
  // or object can stand for it (an empty one would make data that is there
  // read as absent). A failed read is tried again at the next look.
  const Value& content() const {
    if (!read_.load(std::memory_order_acquire)) {
      const std::lock_guard<std::mutex> lock(reading_);
      if (!read_.load(std::memory_order_relaxed)) {
        const DeferSource source{text_.source, text_.begin};
        Reader r(std::string_view(text_.source->data() + text_.begin, text_.size), text_.maxDepth);
        Value v;
        if (!TreeBuilder(r, &source).build(v) || !r.finish()) {
          throw std::runtime_error("json: a part of the value kept unread does not read: " +
                                   r.error());
        }
        value_ = std::move(v);
        read_.store(true, std::memory_order_release);
      }
    }
    return value_;
  }

 private:
  Deferred text_;
  mutable std::mutex reading_;
  mutable std::atomic<bool> read_{false};
  mutable Value value_;  // set once, under `reading_`, before `read_`
};

}  // namespace detail

bool readValue(Reader& r, Value& out) {
  return detail::TreeBuilder(r, nullptr).build(out);
}

Result<Value> parse(std::string_view text, ReadOptions opts) {
  Reader r(text, opts.maxDepth);
  Value v;
  if (!readValue(r, v) || !r.finish()) return fail(r.error());
  return v;
}

Status forEachElement(std::string_view text, ReadOptions opts,
                      const std::function<Status(Value)>& fn) {
  // The whole text is checked first, so that a fault anywhere in it is
  // reported before any element is handed on.
  {
    Reader check(text, opts.maxDepth);
    if (!check.skip() || !check.finish()) return fail(check.error());
  }
  Reader r(text, opts.maxDepth);
  if (r.peek() != Reader::Kind::kArray) {
    return fail("json: cannot read elements of a value that is not an array");
  }
  r.beginArray();
  while (r.nextElement()) {
    Value element;
    if (!readValue(r, element)) return fail(r.error());
    if (Status st = fn(std::move(element)); !st) return st;
  }
  if (r.failed()) return fail(r.error());
  return {};
}

Value::Value(detail::Deferred d) : v_(std::make_shared<const detail::Unread>(std::move(d))) {}

const Value::Variant& Value::deferredContent() const {
  return std::get<std::shared_ptr<const detail::Unread>>(v_)->content().v_;
}

const detail::Deferred& Value::deferredText() const {
  return std::get<std::shared_ptr<const detail::Unread>>(v_)->text();
}

void Value::ownDeferred() {
  // Copied, not moved: other copies of this value may share the content.
  Variant content = deferredContent();
  v_ = std::move(content);
}

Type Value::deferredType() const {
  const detail::Deferred& d = deferredText();
  return (*d.source)[d.begin] == '{' ? Type::kObject : Type::kArray;
}

}  // namespace lorwick::support::json
