#pragma once
// Numbers as scrapers read them: the exposition number format, and the shortest round-trip form
// it shares with the protocol-buffer text forms.

#include <cstddef>
#include <string>

namespace exposition {

// Enough for any double in either form: "-1.7976931348623157e+308" and the like.
inline constexpr size_t kMaxNumberChars = 32;

// 1, 0 (either sign), -1, NaN and the infinities by name ("1", "0", "-1", "NaN", "+Inf",
// "-Inf"); every other value in its shortest form.
void appendNumber(std::string& out, double x);
// The same into [p, p + kMaxNumberChars); returns the end of what was written.
char* writeNumber(char* p, double x);

// The shortest digits that read back as `x`, laid out plainly for a decimal exponent from -4 to 5
// and in scientific form (exponent of at least two digits) outside it. `x` must be finite and
// nonzero; callers spell zero, infinities and NaN their own way.
void appendShortest(std::string& out, double x);
char* writeShortest(char* p, double x);

}  // namespace exposition
