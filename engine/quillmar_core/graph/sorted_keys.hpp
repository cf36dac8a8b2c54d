#pragma once
// The names held by a registry's map, read under its shared lock and sorted after.
#include <algorithm>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quillmar::graph {

template <class Map>
std::vector<std::string> sorted_keys(const Map& map, std::shared_mutex& mutex) {
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mutex);
    keys.reserve(map.size());
    for (const auto& entry : map) keys.push_back(entry.first);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace quillmar::graph
