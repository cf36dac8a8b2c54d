#pragma once
// What every ledger record is besides its fields: immutable data, a content-derived id and the
// canonical text the id was computed from.
#include <string>
#include <utility>

namespace quillmar {

// Records are made only by their own create (which checks the data) and parse (which accepts only
// the exact canonical text and recomputes the id); both throw std::invalid_argument.
template <class Data>
class LedgerRecord {
 public:
  const Data& data() const noexcept { return data_; }
  // "sha256:" + 64 lowercase hex digits of the canonical text without the id.
  const std::string& id() const noexcept { return id_; }
  std::string serialize_canonical() const { return text_; }
  const std::string& canonical_text() const noexcept { return text_; }

 protected:
  LedgerRecord(Data data, std::string id, std::string text)
      : data_(std::move(data)), id_(std::move(id)), text_(std::move(text)) {}

  Data data_;

 private:
  std::string id_;
  std::string text_;
};

}  // namespace quillmar
