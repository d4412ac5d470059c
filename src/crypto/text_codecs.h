// Small text functions shared by the subsystems: Base64, split, join and the server clock.
#ifndef MSGPROXY_CRYPTO_TEXT_CODECS_H_
#define MSGPROXY_CRYPTO_TEXT_CODECS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace msgproxy {

// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks: 4 x ceil(n / 3)
// characters. Returns 0 (leaving `out` unchanged) when `data` is null, else 1.
int32_t Base64Encode(const uint8_t* data, size_t length, std::string* out);
std::string Base64Encode(std::string_view bytes);

// Lenient Base64: characters outside the alphabet ("=", blanks, CR, LF, ...) are skipped; a
// final run of 2 or 3 characters gives 1 or 2 bytes. `*length` gives the room at `out` (at least
// the text's length) and receives the bytes written. Returns 0 when an argument is missing or
// the room is shorter than the text, else 1.
int32_t Base64Decode(std::string_view text, uint8_t* out, size_t* length);

// Cuts `text` at every `separator` into `out` (emptied first), dropping empty pieces.
void SplitText(std::string_view text, std::vector<std::string>* out, char separator);
std::vector<std::string> SplitText(std::string_view text, char separator);

// `base`, then (for an even list of at least two texts) the separator when `base` is not empty
// and the pairs as name=value joined by `separator`, then `tail`.
std::string JoinPairs(std::string_view base, const std::vector<std::string>& list, char separator,
                      std::string_view tail);

// The current time read as if the computer's zone were UTC+8: the UTC broken-down time taken as
// local time, plus 28800 seconds.
int64_t ServerNow();
int64_t ServerTimeOf(int64_t utc_seconds);

// Decimal reading of texts that may carry a sign (order answers, tags, login fields): leading
// white space, an optional sign, then digits up to the first non-digit; anything else gives 0.
// Saturates instead of overflowing.
int32_t ParseDecimal(std::string_view text);
// The same for the fixed-width number fields of frames and pull answers, which the server
// writes as digits only: a sign is not a digit, so "+0000003" and "-001" read as 0.
int32_t ParseDigits(std::string_view text);

}  // namespace msgproxy

#endif  // MSGPROXY_CRYPTO_TEXT_CODECS_H_
