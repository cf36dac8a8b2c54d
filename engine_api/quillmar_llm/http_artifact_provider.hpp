#pragma once
// An artifact provider that talks to one HTTP service:
//   POST {base_url}/v1/artifact-operations            submit (server-sent events in Stream mode)
//   GET  {base_url}/v1/artifact-operations/{id}       poll
//   POST {base_url}/v1/artifact-operations/{id}/cancel
// The JSON shapes are described in docs/artifacts.md.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmar_core/artifacts/artifact_provider.hpp"
#include "quillmar_llm/http_client.hpp"

namespace quillmar::llm {

struct HttpArtifactProviderConfig {
  std::string name = "http-artifacts";
  std::string base_url;  // https://, or http:// to a loopback host when allow_insecure_loopback is set
  std::string bearer_token;  // sent as "Authorization: Bearer ..." when not empty; never shown
  bool allow_insecure_loopback = false;
  std::chrono::milliseconds request_timeout{30000};  // each exchange, a whole stream included; 0: none
  std::uint64_t max_body_bytes = 16u << 20;
};

// Throws std::invalid_argument for a malformed base URL (or one with a query or fragment), a
// plain http:// URL that is not allowed, a bearer token with control characters, or a negative
// timeout. Answers with a 4xx status end the operation Failed "http_<status>"; other non-2xx
// answers, transport failures and malformed replies throw std::runtime_error. An event stream
// that goes on after its operation event ends the operation Failed "protocol". Every error text, in
// an exception or in an operation, passes through redact_error_text with the bearer token.
class HttpArtifactProvider final : public ArtifactProvider {
 public:
  explicit HttpArtifactProvider(HttpArtifactProviderConfig config);

  std::string get_name() const override;
  std::vector<ArtifactExecutionMode> modes() const override;
  asio::awaitable<ArtifactOperation> submit(const ArtifactRequest& request, ArtifactEventSink sink) override;
  asio::awaitable<ArtifactOperation> poll(const ArtifactRequest& request, std::string id) override;
  asio::awaitable<void> cancel(const ArtifactRequest& request, std::string id) override;

 private:
  HttpRequest make_request(std::string method, std::string url, const char* accept) const;
  HttpOptions options(std::shared_ptr<graph::CancelToken> cancel_token) const;
  std::string operation_url(const std::string& id) const;
  // The token never reaches a message: a server could echo it back.
  std::string redact(std::string text) const;
  // The operation a reply describes, its error code and message redacted.
  ArtifactOperation operation_from(const json& reply) const;
  std::string describe(const char* what, const std::string& detail) const;
  // Nothing for a 2xx answer, a Failed operation for a 4xx one; throws for any other status.
  std::optional<ArtifactOperation> refusal(const HttpResponse& response, const char* what) const;
  asio::awaitable<HttpResponse> exchange(HttpRequest request, HttpOptions options, const char* what,
                                         BodyCallback on_body = {}) const;

  HttpArtifactProviderConfig config_;
  std::string operations_url_;
};

}  // namespace quillmar::llm
