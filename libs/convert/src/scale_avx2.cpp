// AVX2 kernels of the plane scaler: the same integer arithmetic as the scalar code, so the bytes are
// identical. Each function carries its own target attribute; the file is built without -mavx2.
#include <immintrin.h>

#include "scale_internal.h"

#define QV_AVX2 __attribute__((target("avx2")))

namespace quorvelin::convert::scale::detail {
namespace {

// Eight 32-bit lanes (each <= 255) to eight bytes at `out`.
QV_AVX2 inline void store8_from_u32(uint8_t* out, __m256i v) {
  const __m256i words = _mm256_packus_epi32(v, v);        // lane0: v0..3 twice, lane1: v4..7 twice
  const __m256i bytes = _mm256_packus_epi16(words, words);  // dword 0 of lane0 = v0..3, of lane1 = v4..7
  const __m256i joined = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
}

}  // namespace

QV_AVX2 void exact2_avx2(const uint8_t* source, size_t source_stride, uint8_t* output, size_t output_stride, Region r) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i two = _mm256_set1_epi16(2);
  for (size_t y = r.y0; y < r.y1; ++y) {
    const uint8_t* r0 = source + 2 * y * source_stride;
    const uint8_t* r1 = r0 + source_stride;
    uint8_t* o = output + y * output_stride;
    size_t x = r.x0;
    for (; x + 16 <= r.x1; x += 16) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 2 * x));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 2 * x));
      __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(a, ones), _mm256_maddubs_epi16(b, ones));
      sum = _mm256_srli_epi16(_mm256_add_epi16(sum, two), 2);
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(sum, sum), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm256_castsi256_si128(packed));
    }
    for (; x < r.x1; ++x) o[x] = static_cast<uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
  }
}

QV_AVX2 void exact3_avx2(const uint8_t* source, size_t source_stride, uint8_t* output, size_t output_stride, Region r) {
  // Per 128-bit half, four outputs: bytes (3j, 3j + 1, 3j + 2, zero), summed by two multiply-adds.
  const __m256i triples = _mm256_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128,  //
                                           0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
  const __m256i ones8 = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  const __m256i four = _mm256_set1_epi32(4);
  const __m256i ninth = _mm256_set1_epi32(58255);  // (v * 58255) >> 19 == v / 9 for v <= 2299
  for (size_t y = r.y0; y < r.y1; ++y) {
    const uint8_t* rows = source + 3 * y * source_stride;
    uint8_t* o = output + y * output_stride;
    size_t x = r.x0;
    // The second half's 16-byte load ends at 3x + 28: stay inside the row.
    for (; x + 8 <= r.x1 && 3 * x + 28 <= 3 * static_cast<size_t>(r.x1); x += 8) {
      __m256i sum = four;
      for (size_t k = 0; k < 3; ++k) {
        const uint8_t* p = rows + k * source_stride + 3 * x;
        const __m256i bytes = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
        const __m256i pairs = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bytes, triples), ones8);
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, ones16));
      }
      store8_from_u32(o + x, _mm256_srli_epi32(_mm256_mullo_epi32(sum, ninth), 19));
    }
    for (; x < r.x1; ++x) {
      const uint8_t* p = rows + 3 * x;
      const uint8_t* q = p + source_stride;
      const uint8_t* t = q + source_stride;
      const uint32_t total = p[0] + p[1] + p[2] + q[0] + q[1] + q[2] + t[0] + t[1] + t[2];
      o[x] = static_cast<uint8_t>((total + 4) / 9);
    }
  }
}

namespace {

// acc[c] += wa * ra[c] + wb * rb[c] over [c0, c1), two source rows per pass.
QV_AVX2 void accumulate_pair(uint32_t* acc, const uint8_t* ra, const uint8_t* rb, uint32_t wa, uint32_t wb, size_t c0,
                             size_t c1) {
  const __m256i weights = _mm256_set1_epi32(static_cast<int>(wa | (wb << 16)));
  size_t c = c0;
  for (; c + 16 <= c1; c += 16) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + c)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + c)));
    // Per 128-bit lane: lo holds columns 0-3 | 8-11, hi holds 4-7 | 12-15, as (a, b) pairs.
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), weights);
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), weights);
    __m256i* p0 = reinterpret_cast<__m256i*>(acc + c);
    __m256i* p1 = reinterpret_cast<__m256i*>(acc + c + 8);
    _mm256_storeu_si256(p0, _mm256_add_epi32(_mm256_loadu_si256(p0), _mm256_permute2x128_si256(lo, hi, 0x20)));
    _mm256_storeu_si256(p1, _mm256_add_epi32(_mm256_loadu_si256(p1), _mm256_permute2x128_si256(lo, hi, 0x31)));
  }
  for (; c < c1; ++c) acc[c] += wa * ra[c] + wb * rb[c];
}

QV_AVX2 void accumulate_one(uint32_t* acc, const uint8_t* row, uint32_t w, size_t c0, size_t c1) {
  const __m256i weight = _mm256_set1_epi32(static_cast<int>(w));
  size_t c = c0;
  for (; c + 8 <= c1; c += 8) {
    const __m256i s = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + c)));
    __m256i* p = reinterpret_cast<__m256i*>(acc + c);
    _mm256_storeu_si256(p, _mm256_add_epi32(_mm256_loadu_si256(p), _mm256_mullo_epi32(s, weight)));
  }
  for (; c < c1; ++c) acc[c] += w * row[c];
}

}  // namespace

namespace {

// One output pixel straight from the source: the same integer sum as the two passes, in another order.
inline uint8_t direct_pixel(const uint8_t* source, size_t source_stride, const GeneralAxes& axes, size_t x, size_t y) {
  const size_t xt = axes.x_taps;
  const size_t yt = axes.y_taps;
  const uint16_t* wx = axes.x_weights + x * xt;
  const uint8_t* column = source + axes.x_starts[x];
  uint32_t sum = 0;
  for (size_t k = 0; k < yt; ++k) {
    const uint32_t wy = axes.y_weights[y * yt + k];
    if (wy == 0) continue;
    const uint8_t* row = column + (axes.y_starts[y] + k) * source_stride;
    uint32_t h = 0;
    for (size_t t = 0; t < xt; ++t) h += wx[t] * row[t];
    sum += wy * h;
  }
  return static_cast<uint8_t>((sum + 8388608u) >> 24);
}

// Horizontal pass first, on bytes: each source row is shuffled into (pixel, weight) pairs and
// multiply-added once, kept while consecutive output rows still read it, then weighted vertically.
// All sums stay exact in 32 bits, so the order changes nothing in the result.
QV_AVX2 void horizontal_row(const uint8_t* row, const HorizontalGroup* groups, size_t first_group, size_t end_group,
                            uint32_t* sums) {
  for (size_t g = first_group; g < end_group; ++g) {
    const HorizontalGroup& group = groups[g];
    if (!group.usable) continue;
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + group.base[0]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + group.base[1])), 1);
    const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.shuffle[0]));
    const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.shuffle[1]));
    const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.weights[0]));
    const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.weights[1]));
    const __m256i h = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(bytes, s0), w0),
                                       _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, s1), w1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 8 * g), h);
  }
}

QV_AVX2 void general_grouped(const uint8_t* source, size_t source_stride, uint8_t* output, size_t output_stride,
                             Region r, const GeneralAxes& axes) {
  const size_t yt = axes.y_taps;
  const size_t row_length = static_cast<size_t>(axes.output_width / 8) * 8;
  const __m256i half = _mm256_set1_epi32(8388608);
  const size_t first_group = (r.x0 + 7) / 8;
  const size_t end_group = r.x1 / 8;
  // The cached sums cover only this region's groups.
  for (size_t k = 0; k < yt; ++k) axes.row_of_slot[k] = -1;
  for (size_t y = r.y0; y < r.y1; ++y) {
    uint8_t* o = output + y * output_stride;
    if (first_group >= end_group) {
      for (size_t x = r.x0; x < r.x1; ++x) o[x] = direct_pixel(source, source_stride, axes, x, y);
      continue;
    }
    for (size_t x = r.x0; x < 8 * first_group; ++x) o[x] = direct_pixel(source, source_stride, axes, x, y);
    const uint16_t* weights_y = axes.y_weights + y * yt;
    const uint32_t* taps_sums[kMaxGroupedTaps];
    uint32_t taps_weights[kMaxGroupedTaps];
    size_t used = 0;
    for (size_t k = 0; k < yt; ++k) {
      const uint32_t w = weights_y[k];
      if (w == 0) continue;
      const int64_t source_row = axes.y_starts[y] + k;
      const size_t slot = static_cast<size_t>(source_row) % yt;
      uint32_t* sums = axes.row_sums + slot * row_length;
      if (axes.row_of_slot[slot] != source_row) {
        horizontal_row(source + static_cast<size_t>(source_row) * source_stride, axes.groups, first_group, end_group,
                       sums);
        axes.row_of_slot[slot] = source_row;
      }
      taps_sums[used] = sums;
      taps_weights[used] = w;
      ++used;
    }
    for (size_t g = first_group; g < end_group; ++g) {
      if (!axes.groups[g].usable) {
        for (size_t x = 8 * g; x < 8 * g + 8; ++x) o[x] = direct_pixel(source, source_stride, axes, x, y);
        continue;
      }
      __m256i sum = half;
      for (size_t i = 0; i < used; ++i) {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps_sums[i] + 8 * g));
        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(h, _mm256_set1_epi32(static_cast<int>(taps_weights[i]))));
      }
      store8_from_u32(o + 8 * g, _mm256_srli_epi32(sum, 24));
    }
    for (size_t x = 8 * end_group; x < r.x1; ++x) o[x] = direct_pixel(source, source_stride, axes, x, y);
  }
}

}  // namespace

QV_AVX2 void general_avx2(const uint8_t* source, size_t source_stride, uint8_t* output, size_t output_stride, Region r,
                          const GeneralAxes& axes, uint32_t* acc) {
  if (axes.groups != nullptr) {
    general_grouped(source, source_stride, output, output_stride, r, axes);
    return;
  }
  // Wide footprints (more than four taps): vertical pass into the accumulator, then gathers.
  const size_t xt = axes.x_taps;
  const size_t yt = axes.y_taps;
  const size_t c0 = axes.x_starts[r.x0];
  const size_t c1 = axes.x_starts[r.x1 - 1] + xt;
  const __m256i half = _mm256_set1_epi32(8388608);
  for (size_t y = r.y0; y < r.y1; ++y) {
    {
      size_t c = c0;
      const __m256i zero = _mm256_setzero_si256();
      for (; c + 8 <= c1; c += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + c), zero);
      for (; c < c1; ++c) acc[c] = 0;
    }
    // Nonzero taps go in pairs through one multiply-add; an odd one out goes alone.
    const uint8_t* pending_row = nullptr;
    uint32_t pending_weight = 0;
    for (size_t k = 0; k < yt; ++k) {
      const uint32_t w = axes.y_weights[y * yt + k];
      if (w == 0) continue;
      const uint8_t* row = source + (axes.y_starts[y] + k) * source_stride;
      if (pending_row == nullptr) {
        pending_row = row;
        pending_weight = w;
      } else {
        accumulate_pair(acc, pending_row, row, pending_weight, w, c0, c1);
        pending_row = nullptr;
      }
    }
    if (pending_row != nullptr) accumulate_one(acc, pending_row, pending_weight, c0, c1);

    uint8_t* o = output + y * output_stride;
    size_t x = r.x0;
    for (; x + 8 <= r.x1; x += 8) {
      const __m256i starts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(axes.x_starts + x));
      __m256i sum = half;
      for (size_t t = 0; t < xt; ++t) {
        const __m256i idx = _mm256_add_epi32(starts, _mm256_set1_epi32(static_cast<int>(t)));
        const __m256i a = _mm256_i32gather_epi32(reinterpret_cast<const int*>(acc), idx, 4);
        const __m256i w = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(axes.x_weights_by_tap + t * axes.output_width + x));
        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(a, w));
      }
      store8_from_u32(o + x, _mm256_srli_epi32(sum, 24));
    }
    for (; x < r.x1; ++x) {
      const uint16_t* w = axes.x_weights + x * xt;
      const uint32_t* a = acc + axes.x_starts[x];
      uint32_t sum = 0;
      for (size_t t = 0; t < xt; ++t) sum += w[t] * a[t];
      o[x] = static_cast<uint8_t>((sum + 8388608u) >> 24);
    }
  }
}

}  // namespace quorvelin::convert::scale::detail
