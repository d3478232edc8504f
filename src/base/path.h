#pragma once
// Lexical clean-up of slash-separated paths, touching no file system: repeated slashes become
// one, "." elements go, and ".." takes away the element before it.

#include <string>
#include <string_view>

namespace base {
namespace internal {

// `rooted`: the result starts at "/" (whether or not `path` does), above which ".." leads
// nowhere; otherwise a ".." with nothing left to take away is kept.
inline std::string cleanElements(std::string_view path, bool rooted) {
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
  const size_t floor = out.size();  // the root stays
  size_t kept = floor;              // the end of the leading ".." elements, which stay
  size_t at = 0;
  while (at < path.size()) {
    if (path[at] == '/') {
      ++at;
      continue;
    }
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(at, end - at);
    at = end;
    if (element == ".") continue;
    if (element == ".." && out.size() > kept) {
      size_t cut = out.size();
      while (cut > kept && out[cut - 1] != '/') --cut;
      if (cut > floor) --cut;  // its separator too, but never the root
      out.resize(cut);
      continue;
    }
    if (element == ".." && rooted) continue;
    if (out.size() > floor) out.push_back('/');
    out.append(element.data(), element.size());
    if (element == "..") kept = out.size();
  }
  return out;
}

}  // namespace internal

// The shortest equivalent path: "" and everything that cancels out give ".", a path from the
// root stays rooted ("/.." is "/"), and a relative one keeps the ".." elements that climb
// above its start ("a/../../b" is "../b").
inline std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = internal::cleanElements(path, path.front() == '/');
  if (out.empty()) out.push_back('.');
  return out;
}

// The path of a request target as it is served: always rooted ("a" is "/a", "" is "/"), and a
// final slash is kept ("/a/./" is "/a/") unless the result is the root.
inline std::string cleanRequestPath(std::string_view path) {
  std::string out = internal::cleanElements(path, true);
  if (out.size() > 1 && path.size() > 1 && path.back() == '/') out.push_back('/');
  return out;
}

}  // namespace base
