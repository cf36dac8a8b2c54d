#pragma once
// What a nested run's nodes wrote to some of its channels, for its subgraph node to hand to the
// parent's reducers.
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillmar_core/graph/channel_write.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

class NestedWrites {
 public:
  explicit NestedWrites(std::unordered_set<std::string> channels) : channels_(std::move(channels)) {}

  bool keeps(const std::string& channel) const { return channels_.count(channel) > 0; }

  // Notes a write the nested run applied. An OVERWRITE drops what the channel was written before:
  // the run replaced it, and only what it wrote from then on is its contribution.
  void record(const ChannelWrite& write) {
    if (!keeps(write.channel)) return;
    std::vector<json>& values = written_[write.channel];
    if (write.mode == ChannelWrite::OVERWRITE) values.clear();
    values.push_back(write.value);
  }

  // The values written to `channel` since its last OVERWRITE, in the order they were applied;
  // null when it was not written.
  const std::vector<json>* values(const std::string& channel) const {
    const auto found = written_.find(channel);
    return found == written_.end() ? nullptr : &found->second;
  }

  // What was noted so far, {channel: [values]}, for a stopped nested run's progress.
  json to_json() const {
    json out = json::object();
    for (const auto& [channel, values] : written_) out[channel] = json(values);
    return out;
  }
  // Takes up what to_json() gave. Throws std::runtime_error naming what is not so.
  void restore(const json& noted) {
    if (!noted.is_object()) throw std::runtime_error("its written values are not an object");
    for (const auto& [channel, values] : noted.items()) {
      if (!values.is_array()) throw std::runtime_error("its values written to " + channel + " are not a list");
      if (keeps(channel)) written_[channel] = values.get<std::vector<json>>();
    }
  }

 private:
  std::unordered_set<std::string> channels_;
  std::unordered_map<std::string, std::vector<json>> written_;
};

}  // namespace quillmar::graph
