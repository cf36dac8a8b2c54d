/*
 * Records how one attempt of a program run ended. ProgramResultContent holds the members, and
 * ProgramResult pairs them with an id. Its constructor is private, so results are made only
 * through create or parse. parse checks the record and recomputes the id.
 */
#pragma once
// How one attempt of a program run ended.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/json.hpp"
#include "quillmar_program/values.hpp"

namespace quillmar::program {

struct ProgramResultContent {
  std::string run_id;
  // Defaults to 1, the first attempt of a run.
  std::uint64_t attempt = 1;
  std::string program_version_id;
  std::string trace_id;
  ProgramTerminalStatus status = ProgramTerminalStatus::Completed;
  json output;
  ProgramUsage usage;
  RunBudget remaining_budget;
  std::vector<std::string> execution_trace;
  std::optional<ProgramFailure> failure;
};

class ProgramResult {
 public:
  static ProgramResult create(ProgramResultContent content);
  // Checks the record's members and recomputes its id; std::invalid_argument otherwise.
  static ProgramResult parse(std::string_view text);

  const std::string& id() const { return id_; }
  const std::string& run_id() const { return content_.run_id; }
  std::uint64_t attempt() const { return content_.attempt; }
  const std::string& program_version_id() const { return content_.program_version_id; }
  const std::string& trace_id() const { return content_.trace_id; }
  ProgramTerminalStatus status() const { return content_.status; }
  const json& output() const { return content_.output; }
  ProgramUsage usage() const { return content_.usage; }
  RunBudget remaining_budget() const { return content_.remaining_budget; }
  // Returned by value, so each call copies the whole vector; keep it in a local when reading it
  // more than once.
  std::vector<std::string> execution_trace() const { return content_.execution_trace; }
  std::optional<ProgramFailure> failure() const { return content_.failure; }
  std::string serialize_canonical() const;

 private:
  // Private, so a result exists only through create or parse.
  ProgramResult(ProgramResultContent content, std::string id);
  ProgramResultContent content_;
  std::string id_;
};

}  // namespace quillmar::program
