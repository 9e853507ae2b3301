// Whether this build runs under AddressSanitizer: long or wide tests run a
// subset there, since everything is several times slower.
#pragma once

namespace mpeg1enc::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace mpeg1enc::testing
