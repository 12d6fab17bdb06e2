// arrmedsigclip's sigma is (float)sqrt((double)x) of a non-negative float x;
// its AVX2 kernel takes the single-precision root instead. The two agree on
// every non-negative float (+0 to +infinity), checked here one by one with
// the very instructions each path uses (cvtss2sd, sqrtsd, cvtsd2ss against
// sqrtps), four at a time. The plain build checks all 2^31 - 2^23 + 1
// values (a few seconds); under the sanitizers, which slow the loop many times
// over, every 13th value (13 is prime, so every bit position and exponent
// is still visited).
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint32_t kStride = 13;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::uint32_t kStride = 13;
#else
constexpr std::uint32_t kStride = 1;
#endif
#else
constexpr std::uint32_t kStride = 1;
#endif

TEST(SingleRoot, DoubleRootRoundedIsTheFloatRootOfEveryNonNegativeFloat) {
  const std::uint32_t last = 0x7f800000u;  // +infinity
  std::uint64_t checked = 0, differing = 0;
  std::uint32_t first_bad = 0;
  std::uint32_t b = 0;
  for (;;) {
    std::uint32_t four[4];
    for (int i = 0; i < 4; i++) {
      const std::uint64_t next = static_cast<std::uint64_t>(b) + static_cast<std::uint64_t>(i) * kStride;
      four[i] = next > last ? last : static_cast<std::uint32_t>(next);
    }
    __m128 x;
    std::memcpy(&x, four, sizeof x);
    const __m128 single = _mm_sqrt_ps(x);
    const __m128 lo = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtps_pd(x)));
    const __m128 hi = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x))));
    const __m128 twice = _mm_movelh_ps(lo, hi);
    const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(single), _mm_castps_si128(twice));
    if (_mm_movemask_epi8(same) != 0xffff) {
      std::uint32_t s[4], t[4];
      std::memcpy(s, &single, sizeof s);
      std::memcpy(t, &twice, sizeof t);
      for (int i = 0; i < 4; i++)
        if (s[i] != t[i]) {
          if (differing++ == 0) first_bad = four[i];
        }
    }
    checked += 4;
    if (static_cast<std::uint64_t>(b) + 4ull * kStride > last) break;
    b += 4 * kStride;
  }
  RecordProperty("values_checked", static_cast<int>(checked / 1000));
  EXPECT_EQ(0u, differing) << "first differing value: bits 0x" << std::hex << first_bad;
  EXPECT_GT(checked, (last / kStride) - 4);
}

}  // namespace
