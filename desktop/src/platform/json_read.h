#pragma once

// Reading JSON text into the bridge's `Json`, whose objects keep their keys in
// the order they came. nlohmann's own reader looks each key up among the ones
// before it, so an object of n keys costs n² compares; the settings of a vault
// with thousands of notes and the page's calls about them hold such objects.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc.h"

namespace platform {

// Keys an object holds more than once, by the object's JSON pointer ("" for
// the top value), each in the order its repeat came.
using RepeatedKeysByPointer = std::map<std::string, std::vector<std::string>>;

// The value of `text`, or a discarded value when it is not JSON. A key given
// twice keeps its first place and its last value; `repeats`, when given,
// learns of each repeat.
Json read_json(std::string_view text, RepeatedKeysByPointer* repeats = nullptr);

}  // namespace platform
