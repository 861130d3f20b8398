#pragma once

#include <fstream>
#include <string>

namespace zx::bench {

// The peak resident size of this process image in KiB, 0 when unknown. VmHWM: unlike
// ru_maxrss it starts afresh at exec, so a parent's size does not count.
inline long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace zx::bench
