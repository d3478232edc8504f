#pragma once
// Loose key matching: a key that does not equal a name exactly may still select it.

#include <string_view>

namespace json {

// Whether `key` matches the ASCII `name` with ASCII letters compared in either case. A letter s
// of the name also matches U+017F (LATIN SMALL LETTER LONG S), whose case folding is s.
bool foldedEqual(std::string_view key, std::string_view name);

}  // namespace json
