// What the benchmark client sends and receives, free of any protocol: its HTTP/1.1 and
// HTTP/2 sessions carry the same requests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrevo::bench {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;
  Headers headers;  // lowercase names
  // Points into a buffer that outlives the exchange: many requests share one body.
  std::string_view body;
};

struct Answer {
  unsigned status = 0;
  std::string body;
};

}  // namespace ostrevo::bench
