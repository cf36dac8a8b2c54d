#include "diagnostics.hpp"

#include "quillmar_core/errors.hpp"

namespace quillmar::program {

std::string one_line_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string shown = shown_text(text);  // valid UTF-8
  std::string out;
  out.reserve(shown.size());
  const auto escape = [&](unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  };
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    const auto next = i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0u;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F
      escape(next);
      ++i;
    } else if (c == 0xE2 && next == 0x80 && i + 2 < shown.size() &&
               (static_cast<unsigned char>(shown[i + 2]) == 0xA8 || static_cast<unsigned char>(shown[i + 2]) == 0xA9)) {
      escape(0x2000u + static_cast<unsigned char>(shown[i + 2]) - 0x80u);  // U+2028, U+2029
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string script_location(const std::string& source_id, std::uint32_t line) {
  return one_line_text(line ? source_id + ":" + std::to_string(line) : source_id);
}

std::string document_location(const std::string& source_id, const std::string& path) {
  return one_line_text(source_id + "#" + path);
}

Diagnostic error_diagnostic(std::string code, std::uint8_t phase, std::string source_id, std::string location,
                            std::string message, json witness) {
  Diagnostic d;
  d.severity = kSeverityError;
  d.code = std::move(code);
  d.phase = phase;
  d.source_id = std::move(source_id);
  d.location = one_line_text(location);
  d.message = one_line_text(message);
  d.witness = std::move(witness);
  return d;
}

Diagnostic warning_diagnostic(std::string code, std::uint8_t phase, std::string source_id, std::string location,
                              std::string message, json witness) {
  Diagnostic d = error_diagnostic(std::move(code), phase, std::move(source_id), std::move(location),
                                  std::move(message), std::move(witness));
  d.severity = kSeverityWarning;
  return d;
}

}  // namespace quillmar::program
