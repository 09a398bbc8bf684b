/*
 * Builds a tool's version line from its name and KVX_TOOLS_VERSION.
 */
#include "tool_rules.h"

namespace kvx_tools {

std::string VersionLine(const char *tool) { return std::string(tool) + " " + KVX_TOOLS_VERSION; }

} // namespace kvx_tools
