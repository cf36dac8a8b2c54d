/*
 * Builds an OpenAIProvider on a WireClient that loads the wire schema named "openai" with no
 * inline document and uses the configured base URL and a "Bearer " token in the Authorization
 * header. The provider reports its name as "openai".
 */
#include "quillmar_llm/openai_provider.hpp"

#include "wire_client.hpp"

namespace quillmar::llm {
namespace {

std::unique_ptr<WireClient> openai_client(const OpenAIProvider::Config& config) {
  WireSettings settings = common_wire_settings(config);
  settings.base_url = config.base_url;
  settings.auth_header = "Authorization";
  settings.auth_prefix = "Bearer ";
  return std::make_unique<WireClient>(load_wire_schema("openai", nullptr), std::move(settings));
}

}  // namespace

OpenAIProvider::OpenAIProvider(const Config& config) : WireProvider(openai_client(config)), config_(config) {}

std::unique_ptr<OpenAIProvider> OpenAIProvider::create(const Config& config) {
  return std::unique_ptr<OpenAIProvider>(new OpenAIProvider(config));
}

std::string OpenAIProvider::get_name() { return "openai"; }

}  // namespace quillmar::llm
