/*
 * Lower-cases a UTF-8 name with ICU by way of UTF-16. Each conversion runs twice, first without a
 * buffer to learn the length, then into one of that length plus a terminator. An empty or invalid
 * name, or a failing step, returns the input unchanged, so callers see no error.
 */
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "veltrane/platform/environment.h"
#include "veltrane/platform/file_names.h"

namespace veltrane::platform::names {

std::string lower(std::string_view name) {
  if (name.empty() || !valid_utf8(name)) return std::string(name);
  UErrorCode err = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, name.data(), static_cast<int32_t>(name.size()), &err);
  // Asking for the size with no buffer reports an overflow even when all is well, so only other
  // failures count.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(name);
  std::vector<UChar> in(static_cast<std::size_t>(units) + 1);
  // ICU calls do nothing when the code passed in already holds a failure, so the expected overflow
  // is cleared first.
  err = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &units, name.data(), static_cast<int32_t>(name.size()),
                &err);
  if (U_FAILURE(err)) return std::string(name);
  // Lower-casing may grow the text (İ becomes i and a combining dot): ask for the size first.
  err = U_ZERO_ERROR;
  const int32_t want = u_strToLower(nullptr, 0, in.data(), units, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(name);
  std::vector<UChar> low(static_cast<std::size_t>(want) + 1);
  err = U_ZERO_ERROR;
  const int32_t got = u_strToLower(low.data(), static_cast<int32_t>(low.size()), in.data(), units, "", &err);
  if (U_FAILURE(err)) return std::string(name);
  int32_t bytes = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &bytes, low.data(), got, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(name);
  std::string out(static_cast<std::size_t>(bytes) + 1, '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, low.data(), got, &err);
  if (U_FAILURE(err)) return std::string(name);
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

}  // namespace veltrane::platform::names
