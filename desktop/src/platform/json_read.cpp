#include "platform/json_read.h"

#include <unordered_map>
#include <utility>

namespace platform {

namespace {

// Builds the value as nlohmann's reader hands over its parts. The containers
// being filled are held by address: a container only grows while none of its
// children is open, so the addresses of the open ones stay put.
class OrderedReader {
 public:
  explicit OrderedReader(RepeatedKeysByPointer* repeats) : repeats_(repeats) {}

  Json take() { return std::move(root_); }

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const std::string&) { return put(value); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    Frame& top = frames_.back();
    auto& object = top.value->get_ref<Json::object_t&>();
    const auto known = find(top, object, key);
    if (known != kNone) {
      if (repeats_ != nullptr) (*repeats_)[pointer()].push_back(key);
      top.at = known;
      return true;
    }
    if (!top.positions.empty()) top.positions.emplace(key, object.size());
    top.at = object.size();
    object.Container::emplace_back(std::move(key), nullptr);
    if (top.positions.empty() && object.size() == kIndexedFrom) index(top, object);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Up to this many keys an object is searched key by key; from then on through an index.
  static constexpr std::size_t kIndexedFrom = 16;

  struct Frame {
    Json* value;
    std::size_t at = 0;  // an object's: the place of its latest key, where the next value goes
    std::unordered_map<std::string, std::size_t> positions;
  };

  static std::size_t find(const Frame& frame, const Json::object_t& object, const std::string& key) {
    if (!frame.positions.empty()) {
      const auto it = frame.positions.find(key);
      return it == frame.positions.end() ? kNone : it->second;
    }
    for (std::size_t i = 0; i < object.size(); ++i) {
      if (object.begin()[i].first == key) return i;
    }
    return kNone;
  }

  static void index(Frame& frame, const Json::object_t& object) {
    for (std::size_t i = 0; i < object.size(); ++i) frame.positions.emplace(object.begin()[i].first, i);
  }

  // Where the next value goes: the top value, the end of the open list, or the
  // open object's latest key.
  Json* place(Json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = frames_.back();
    if (top.value->is_array()) {
      auto& list = top.value->get_ref<Json::array_t&>();
      list.push_back(std::move(value));
      return &list.back();
    }
    Json& slot = top.value->get_ref<Json::object_t&>().begin()[top.at].second;
    slot = std::move(value);
    return &slot;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    frames_.push_back(Frame{place(std::move(container)), 0, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // The JSON pointer of the innermost object.
  std::string pointer() const {
    std::string out;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      out += '/';
      const Frame& frame = frames_[i];
      if (frame.value->is_array()) {
        out += std::to_string(frame.value->size() - 1);
        continue;
      }
      for (const char c : frame.value->get_ref<const Json::object_t&>().begin()[frame.at].first) {
        out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
      }
    }
    return out;
  }

  RepeatedKeysByPointer* repeats_;
  Json root_;
  std::vector<Frame> frames_;
};

}  // namespace

Json read_json(std::string_view text, RepeatedKeysByPointer* repeats) {
  OrderedReader reader(repeats);
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) return Json(Json::value_t::discarded);
  return reader.take();
}

}  // namespace platform
