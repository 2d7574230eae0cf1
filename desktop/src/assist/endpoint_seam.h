#pragma once

#include <string>

// For the tests only: they point the two vendors' fixed addresses at a fake
// on loopback. Nothing in the shell sets this; the shell always uses the
// vendors' HTTPS addresses.
namespace tavelo::assist::seam {

struct OfficialBases {
  std::string anthropic;
  std::string openai;
};
extern const OfficialBases* official_bases;

}  // namespace tavelo::assist::seam
