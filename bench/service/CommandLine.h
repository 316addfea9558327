// CommandLine.h: what the service benchmarks' command lines share.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace Quorin::ServiceBench {

// The non-empty parts of a comma-separated list ("a,,b" gives a and b).
inline std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace Quorin::ServiceBench
