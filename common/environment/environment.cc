/*
 * Parses an environment text by splitting it at every dot and choosing by the number of parts.
 * Three parts give stage, region and cell with provider "aws"; four parts give all four fields;
 * any other count fails with the format message. The debug text quotes each field.
 */
#include "common/environment/environment.h"

#include <vector>

#include "common/debug/debug_text.h"

namespace kelvane_common::environment {

Result<SharedEnvironment, std::string> Environment::parse(std::string_view text) {
  std::vector<std::string_view> parts;
  // Every dot starts a new part, so n dots give n + 1 parts and empty parts are kept: ".." gives
  // three empty parts.
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  // The whole input is stored as given, so the text accessor returns it unchanged.
  const std::string whole(text);
  if (parts.size() == 3) {
    return std::make_shared<const Environment>(std::string(parts[0]), "aws", std::string(parts[1]),
                                               std::string(parts[2]), whole);
  }
  if (parts.size() == 4) {
    return std::make_shared<const Environment>(std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                                               std::string(parts[3]), whole);
  }
  // Text with no dot, one dot, or four or more dots ends here; the empty string counts as one
  // empty part.
  return fail(fmt::format("Invalid environment format '{}'. Expected format: [stage].[provider.]region.cell", text));
}

std::string Environment::debug_text() const {
  return debug::Record("Environment")
      .field("stage", debug::quoted(stage_))
      .field("provider", debug::quoted(provider_))
      .field("region", debug::quoted(region_))
      .field("cell", debug::quoted(cell_))
      .field("text", debug::quoted(text_))
      .finish();
}

}  // namespace kelvane_common::environment
