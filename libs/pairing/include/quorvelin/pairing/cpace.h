#pragma once
// Building blocks shared by both sides of the exchange (the room's side lives in the test support
// library): the generator hash and the key derivation.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvelin::pairing::cpace {

// Zero bytes between the password and the session identifier in the generator hash.
std::size_t pad_length(std::size_t password_length);

// G = ristretto255 element from SHA-512(domain, password, pad, sid, 16, server id, 16, client id, binding).
std::array<std::uint8_t, 32> generator(std::string_view password, std::span<const std::uint8_t, 16> session_id,
                                       std::span<const std::uint8_t> binding);

// SHA-512(domain 2, K, Ya, Yb) -> (k1, k2) as one 64-byte array.
std::array<std::uint8_t, 64> derive(std::span<const std::uint8_t, 32> k, std::span<const std::uint8_t, 32> ya,
                                    std::span<const std::uint8_t, 32> yb);

// True only for the canonical 32-byte encoding of a ristretto255 element (RFC 9496 decoding). The
// peer's public point goes through this before any use. libsodium 1.0.18's own check ignores the top
// bit of the last byte and decodes such an encoding as if the bit were clear, so the bit is refused
// here first.
bool is_canonical_point(std::span<const std::uint8_t, 32> encoding);

// The text fed to the generator hash (exposed so tests can check the padding rule).
std::string generator_input(std::string_view password, std::span<const std::uint8_t, 16> session_id,
                            std::span<const std::uint8_t> binding);

}  // namespace quorvelin::pairing::cpace
