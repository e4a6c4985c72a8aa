// A file replaced whole: what reads it (node_exporter's textfile collector,
// a dashboard's poll) sees the old text or the new, never half of one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemro {

// Writes `text` to a new file beside `path`, flushes it to the disk and
// renames it over `path`. The file keeps the mode of the one it replaces,
// or is made readable by all as the umask allows. The reason, if it could
// not be done; then `path` is as it was and nothing is left beside it.
std::optional<std::string> replaceFile(const std::string& path, std::string_view text);

}  // namespace vemro
