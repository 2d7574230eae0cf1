// The shell's reading of a note file's frontmatter id, for the page's tests to compare with
// theirs: a JSON array of texts on standard input, the array of ids (null for none) out.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "lib/mirror/vault.h"

int main() {
  const std::string input(std::istreambuf_iterator<char>(std::cin), {});
  const auto texts = nlohmann::json::parse(input);
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& text : texts) {
    const auto id = tavelo::mirror::frontmatter_id(text.get<std::string>());
    ids.push_back(id ? nlohmann::json(*id) : nlohmann::json(nullptr));
  }
  std::cout << ids.dump();
  return 0;
}
