#pragma once
// Fixed values of the pairing exchange; the room uses these same bytes.
#include <string_view>

namespace quorvelin::pairing {

inline constexpr std::string_view kGeneratorDomain = "CPaceRistretto255-1";
inline constexpr std::string_view kKeyDomain = "CPaceRistretto255-2";
inline constexpr std::string_view kServerIdentity = "quorvelin-server";
inline constexpr std::string_view kClientIdentity = "quorvelin-client";
inline constexpr std::string_view kClientConfirmLabel = "quorvelin client confirm v1";
inline constexpr std::string_view kServerConfirmLabel = "quorvelin server confirm v1";

static_assert(kGeneratorDomain.size() == 19 && kKeyDomain.size() == 19);
static_assert(kServerIdentity.size() == 16 && kClientIdentity.size() == 16);
static_assert(kClientConfirmLabel.size() == 27 && kServerConfirmLabel.size() == 27);

inline constexpr std::size_t kCandidateSize = 48;
inline constexpr std::size_t kSessionIdSize = 16;
inline constexpr std::size_t kPointSize = 32;
inline constexpr std::size_t kMacSize = 32;

}  // namespace quorvelin::pairing
