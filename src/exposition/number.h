#pragma once
// Numbers as scrapers read them: the exposition number format, and the shortest round-trip form
// it shares with the protocol-buffer text forms.

#include <string>

namespace exposition {

// 1, 0 (either sign), -1, NaN and the infinities by name ("1", "0", "-1", "NaN", "+Inf",
// "-Inf"); every other value in its shortest form.
void appendNumber(std::string& out, double x);

// The shortest digits that read back as `x`, laid out plainly for a decimal exponent from -4 to 5
// and in scientific form (exponent of at least two digits) outside it. `x` must be finite and
// nonzero; callers spell zero, infinities and NaN their own way.
void appendShortest(std::string& out, double x);

}  // namespace exposition
