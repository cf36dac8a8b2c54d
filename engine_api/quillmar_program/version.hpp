#pragma once
// An admitted bundle: the owner-scoped identity under which a program runs.
#include <string>
#include <string_view>

#include "quillmar_core/json.hpp"
#include "quillmar_program/values.hpp"

namespace quillmar::program {

class ProgramVersion {
 public:
  // `admission_profile` and `policy` are {"id", "semantic_version", "digest"} of what admitted it.
  static ProgramVersion create(std::string bundle_id, std::string owner_scope, json admission_profile, json policy,
                               ExecutionGuarantee guarantee);
  // Checks the record's members and recomputes its id; std::invalid_argument otherwise.
  static ProgramVersion parse(std::string_view text);

  const std::string& id() const { return id_; }
  const std::string& bundle_id() const { return bundle_id_; }
  const std::string& ownership_scope() const { return owner_scope_; }
  ExecutionGuarantee execution_guarantee() const { return guarantee_; }
  const json& admission_profile() const { return record_["admission_profile"]; }
  const json& policy() const { return record_["policy"]; }
  std::string serialize_canonical() const;

 private:
  explicit ProgramVersion(json record);
  json record_;
  std::string id_;
  std::string bundle_id_;
  std::string owner_scope_;
  ExecutionGuarantee guarantee_ = ExecutionGuarantee::Strict;
};

}  // namespace quillmar::program
