#pragma once
// For sound tests: the strongest frequency of one channel of interleaved stereo at 48 kHz.
#include <cstddef>
#include <vector>

namespace quorvelin::sound {

// The frequency, on a 10 Hz grid from 100 Hz to `max_hz`, with the largest DFT magnitude over the
// last `window` pairs (all of them when there are fewer).
double dominant_frequency(const std::vector<float>& interleaved, std::size_t channel, double max_hz = 2000,
                          std::size_t window = 24000);

}  // namespace quorvelin::sound
