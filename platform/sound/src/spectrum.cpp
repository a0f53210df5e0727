#include "quorvelin/sound/spectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvelin::sound {

double dominant_frequency(const std::vector<float>& interleaved, std::size_t channel, double max_hz,
                          std::size_t window) {
  const std::size_t pairs = interleaved.size() / 2;
  const std::size_t n = std::min(pairs, window);
  const std::size_t from = pairs - n;
  double best = 0, best_power = -1;
  for (double f = 100; f <= max_hz; f += 10) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = 2 * std::numbers::pi * f * static_cast<double>(i) / 48000.0;
      const double x = interleaved[2 * (from + i) + channel];
      re += x * std::cos(a);
      im += x * std::sin(a);
    }
    if (re * re + im * im > best_power) {
      best_power = re * re + im * im;
      best = f;
    }
  }
  return best;
}

}  // namespace quorvelin::sound
