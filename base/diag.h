// Diagnostics: one line to standard error per event, the text beginning with the reporting
// module's prefix ("dng_reader: ..."). There are no levels.
#pragma once

namespace base {

[[gnu::format(printf, 1, 2)]] void diag(const char* format, ...);

}  // namespace base
