#include "json/fold.h"

#include <cstddef>

namespace json {

bool foldedEqual(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (char n : name) {
    if (k == key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[k]);
    unsigned char lower = static_cast<unsigned char>(n) | 0x20;
    if (lower >= 'a' && lower <= 'z') {
      // For a letter of the name, c | 0x20 equals its lower case only when c is that letter.
      if ((c | 0x20) == lower) {
        ++k;
        continue;
      }
      if (lower == 's' && c == 0xC5 && k + 1 < key.size() && static_cast<unsigned char>(key[k + 1]) == 0xBF) {
        k += 2;
        continue;
      }
      return false;
    }
    if (c != static_cast<unsigned char>(n)) return false;
    ++k;
  }
  return k == key.size();
}

}  // namespace json
