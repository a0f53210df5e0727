#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quorvelin/pairing/constants.h"
#include "quorvelin/pairing/cpace.h"
#include "quorvelin/pairing/initiator.h"
#include "quorvelin/pairing/pake.h"

namespace qp = quorvelin::pairing;
using qp::pake::ClientPake;
using qp::pake::PairingError;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes unhex(std::string_view h) {
  Bytes out(h.size() / 2);
  size_t n = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), h.data(), h.size(), nullptr, &n, nullptr), 0) << h;
  out.resize(n);
  return out;
}

template <typename C>
std::string hex(const C& bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

// Hands out a fixed byte stream in order, as a stand-in for the entropy source.
struct Scripted {
  Bytes bytes;
  size_t at = 0;
  bool operator()(std::span<std::uint8_t> out) {
    if (at + out.size() > bytes.size()) return false;
    std::copy_n(bytes.begin() + static_cast<long>(at), out.size(), out.begin());
    at += out.size();
    return true;
  }
};

std::map<std::string, std::string> load_vectors() {
  std::ifstream in(PAKE_VECTORS);
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

const Bytes kBinding(32, 0x42);

std::vector<Bytes> room_candidates(size_t n, std::string_view code = "123456", const Bytes& binding = kBinding) {
  auto room = qp::initiator::RoomPake::start(n, code, binding);
  EXPECT_TRUE(room.has_value());
  return room->candidates();
}

}  // namespace

// ---- primitives against published vectors --------------------------------------------------------

TEST(Primitives, Ristretto255ElementDerivationMatchesRfc9496) {
  const std::pair<const char*, const char*> cases[] = {
      {"5d1be09e3d0c82fc538112490e35701979d99e06ca3e2b5b54bffe8b4dc772c14d98b696a1bbfb5ca32c436cc61c16563790306c79eaca7705668b47dffe5bb6",
       "3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46"},
      {"f116b34b8f17ceb56e8732a60d913dd10cce47a6d53bee9204be8b44f6678b270102a56902e2488c46120e9276cfe54638286b9e4b3cdb470b542d46c2068d38",
       "f26e5b6f7d362d2d2a94c5d0e7602cb4773c95a2e5c31a64f133189fa76ed61b"},
      {"8422e1bbdaab52938b81fd602effb6f89110e1e57208ad12d9ad767e2e25510c27140775f9337088b982d83d7fcf0b2fa1edffe51952cbe7365e95c86eaf325c",
       "006ccd2a9e6867e6a2c5cea83d3302cc9de128dd2a9a57dd8ee7b9d7ffe02826"},
      {"ac22415129b61427bf464e17baee8db65940c233b98afce8d17c57beeb7876c2150d15af1cb1fb824bbd14955f2b57d08d388aab431a391cfc33d5bafb5dbbaf",
       "f8f0c87cf237953c5890aec3998169005dae3eca1fbb04548c635953c817f92a"},
      {"165d697a1ef3d5cf3c38565beefcf88c0f282b8e7dbd28544c483432f1cec7675debea8ebb4e5fe7d6f6e5db15f15587ac4d4d4a1de7191e0c1ca6664abcc413",
       "ae81e7dedf20a497e10c304a765c1767a42d6e06029758d2d7e8ef7cc4c41179"},
      {"a836e6c9a9ca9f1e8d486273ad56a78c70cf18f0ce10abb1c7172ddd605d7fd2979854f47ae1ccf204a33102095b4200e5befc0465accc263175485f0e17ea5c",
       "e2705652ff9f5e44d3e841bf1c251cf7dddb77d140870d1ab2ed64f1a9ce8628"},
      {"2cdc11eaeb95daf01189417cdddbf95952993aa9cb9c640eb5058d09702c74622c9965a697a3b345ec24ee56335b556e677b30e6f90ac77d781064f866a3c982",
       "80bd07262511cdde4863f8a7434cef696750681cb9510eea557088f76d9e5065"},
  };
  ASSERT_GE(sodium_init(), 0);
  for (const auto& [in, out] : cases) {
    std::array<std::uint8_t, 32> p{};
    crypto_core_ristretto255_from_hash(p.data(), unhex(in).data());
    EXPECT_EQ(hex(p), out);
  }
}

TEST(Primitives, Ristretto255RejectsRfc9496BadEncodings) {
  const char* bad[] = {
      "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // non-canonical
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0100000000000000000000000000000000000000000000000000000000000000",  // negative
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  ASSERT_GE(sodium_init(), 0);
  for (const char* b : bad) EXPECT_EQ(crypto_core_ristretto255_is_valid_point(unhex(b).data()), 0) << b;
}

// RFC 9496 A.1: the encodings of 0·B to 15·B.
const char* const kRfc9496Multiples[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
    "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919",
    "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
    "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57",
    "e882b131016b52c1d3337080187cf768423efccbb517bb495ab812c4160ff44e",
    "f64746d3c92b13050ed8d80236a7f0007c3b3f962f5ba793d19a601ebb1df403",
    "44f53520926ec81fbd5a387845beb7df85a96a24ece18738bdcfa6a7822a176d",
    "903293d8f2287ebe10e2374dc1a53e0bc887e592699f02d077d5263cdd55601c",
    "02622ace8f7303a31cafc63f8fc48fdc16e1c8c8d234b2f0d6685282a9076031",
    "20706fd788b2720a1ed2a5dad4952b01f413bcf0e7564de8cdc816689e2db95f",
    "bce83f8ba5dd2fa572864c24ba1810f9522bc6004afe95877ac73241cafdab42",
    "e4549ee16b9aa03099ca208c67adafcafa4c3f3e4e5303de6026e3ca8ff84460",
    "aa52e000df2e16f55fb1032fc33bc42742dad6bd5a8fc0be0167436c5948501f",
    "46376b80f409b29dc2b5f6f0c52591990896e5716f41477cd30085ab7f10301e",
    "e0c418f7c8d9c4cdd7395b93ea124f3ad99021bb681dfc3302a9d99a2e53e64e",
};

// RFC 9496 A.2: every invalid encoding it lists.
const char* const kRfc9496Invalid[] = {
    // non-canonical field encodings
    "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    // negative field elements
    "0100000000000000000000000000000000000000000000000000000000000000",
    "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "ed57ffd8c914fb201471d1c3d245ce3c746fcbe63a3679d51b6a516ebebe0e20",
    "c34c4e1826e5d403b78e246e88aa051c36ccf0aafebffe137d148a2bf9104562",
    "c940e5a4404157cfb1628b108db051a8d439e1a421394ec4ebccb9ec92a8ac78",
    "47cfc5497c53dc8e61c91d17fd626ffb1c49e2bca94eed052281b510b1117a24",
    "f1c6165d33367351b0da8f6e4511010c68174a03b6581212c71c0e1d026c3c72",
    "87260f7a2f12495118360f02c26a470f450dadf34a413d21042b43b9d93e1309",
    // non-square x^2
    "26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371",
    "4eac077a713c57b4f4397629a4145982c661f48044dd3f96427d40b147d9742f",
    "de6a7b00deadc788eb6b6c8d20c0ae96c2f2019078fa604fee5b87d6e989ad7b",
    "bcab477be20861e01e4a0e295284146a510150d9817763caf1a6f4b422d67042",
    "2a292df7e32cababbd9de088d1d1abec9fc0440f637ed2fba145094dc14bea08",
    "f4a9e534fc0d216c44b218fa0c42d99635a0127ee2e53c712f70609649fdff22",
    "8268436f8c4126196cf64b3c7ddbda90746a378625f9813dd9b8457077256731",
    "2810e5cbc2cc4d4eece54f61c6f69758e289aa7ab440b3cbeaa21995c2f4232b",
    // negative xy
    "3eb858e78f5a7254d8c9731174a94f76755fd3941c0ac93735c07ba14579630e",
    "a45fdc55c76448c049a1ab33f17023edfb2be3581e9c7aade8a6125215e04220",
    "d483fe813c6ba647ebbfd3ec41adca1c6130c2beeee9d9bf065c8d151c5f396e",
    "8a2e1d30050198c65a54483123960ccc38aef6848e1ec8f5f780e8523769ba32",
    "32888462f8b486c68ad7dd9610be5192bbeaf3b443951ac1a8118419d9fa097b",
    "227142501b9d4355ccba290404bde41575b037693cef1f438c47f8fbf35d1165",
    "5c37cc491da847cfeb9281d407efc41e15144c876e0170b499a96a22ed31e01e",
    "445425117cb8c90edcbc7c1cc0e74f747f2c1efa5630a967c64f287792a48a4b",
    // s = -1, which gives y = 0
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

std::array<std::uint8_t, 32> point(std::string_view h) {
  const Bytes b = unhex(h);
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(b.size(), out.size()) << h;
  std::copy_n(b.begin(), std::min(b.size(), out.size()), out.begin());
  return out;
}

// The decoder that checks the peer's point: every valid multiple is taken, every listed invalid
// encoding is refused, and so is each valid multiple with the top bit of its last byte set (an
// encoding RFC 9496 refuses; libsodium 1.0.18 decodes it as if the bit were clear).
TEST(Primitives, PeerPointDecoderMatchesRfc9496) {
  for (const char* h : kRfc9496Multiples) {
    EXPECT_TRUE(qp::cpace::is_canonical_point(point(h))) << h;
    auto top = point(h);
    top[31] |= 0x80;
    EXPECT_FALSE(qp::cpace::is_canonical_point(top)) << h << " with the top bit set";
  }
  for (const char* h : kRfc9496Invalid) EXPECT_FALSE(qp::cpace::is_canonical_point(point(h))) << h;
  // The multiples are what they claim: n·B computed here encodes to the n-th entry.
  ASSERT_GE(sodium_init(), 0);
  for (std::uint8_t n = 1; n < 16; ++n) {
    std::array<std::uint8_t, 32> scalar{};
    scalar[0] = n;
    std::array<std::uint8_t, 32> p{};
    ASSERT_EQ(crypto_scalarmult_ristretto255_base(p.data(), scalar.data()), 0);
    EXPECT_EQ(hex(p), kRfc9496Multiples[n]);
  }
}

TEST(Primitives, HmacSha512MatchesRfc4231) {
  struct Case {
    Bytes key;
    std::string data;
    const char* tag;
  } cases[] = {
      {Bytes(20, 0x0b), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  ASSERT_GE(sodium_init(), 0);
  for (const auto& c : cases) {
    crypto_auth_hmacsha512_state st;
    crypto_auth_hmacsha512_init(&st, c.key.data(), c.key.size());
    crypto_auth_hmacsha512_update(&st, reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size());
    std::array<std::uint8_t, 64> tag{};
    crypto_auth_hmacsha512_final(&st, tag.data());
    EXPECT_EQ(hex(tag), c.tag);
  }
}

// ---- known answers from an independent implementation --------------------------------------------

TEST(KnownAnswers, ResponderMatchesIndependentImplementation) {
  auto v = load_vectors();
  ASSERT_FALSE(v.empty()) << "fixture missing";
  const Bytes password = unhex(v["password"]);
  const std::string code(password.begin(), password.end());
  const Bytes binding = unhex(v["binding"]);
  std::vector<Bytes> candidates;
  for (int i = 0; i < 3; ++i) candidates.push_back(unhex(v["candidate" + std::to_string(i)]));

  for (int accepted = 0; accepted < 3; ++accepted) {
    auto pake = ClientPake::respond(candidates, code, binding, Scripted{unhex(v["client_random"])});
    ASSERT_TRUE(pake.has_value());
    ASSERT_EQ(pake->replies().size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(hex(pake->replies()[i].packet), v["reply" + std::to_string(i)]);
      EXPECT_EQ(hex(pake->replies()[i].mac), v["reply_mac" + std::to_string(i)]);
    }
    auto key = std::move(*pake).verify_server(unhex(v["confirmation" + std::to_string(accepted)]));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->bytes()), v["key" + std::to_string(accepted)]);
  }
}

TEST(KnownAnswers, InitiatorMatchesIndependentImplementation) {
  auto v = load_vectors();
  ASSERT_FALSE(v.empty()) << "fixture missing";
  const Bytes password = unhex(v["password"]);
  const std::string code(password.begin(), password.end());
  auto room = qp::initiator::RoomPake::start(3, code, unhex(v["binding"]), Scripted{unhex(v["room_random"])});
  ASSERT_TRUE(room.has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hex(room->candidates()[i]), v["candidate" + std::to_string(i)]);

  // The room accepts the first reply that verifies; a wrong mac on the first moves it to the second.
  std::vector<qp::initiator::ReplyBytes> replies;
  for (int i = 0; i < 3; ++i)
    replies.push_back({unhex(v["reply" + std::to_string(i)]), unhex(v["reply_mac" + std::to_string(i)])});
  replies[0].mac[5] ^= 1;
  auto accepted = room->finish(replies);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->index, 1u);
  EXPECT_EQ(hex(accepted->confirmation), v["confirmation1"]);
  EXPECT_EQ(hex(accepted->key.bytes()), v["key1"]);
}

// ---- responder behaviour ---------------------------------------------------------------------------

TEST(Respond, CandidateCountMustBeOneToFour) {
  for (size_t n : {0u, 1u, 4u, 5u}) {
    const auto candidates = n <= 4 ? room_candidates(n) : [] {
      auto c = room_candidates(4);
      c.push_back(c[0]);
      return c;
    }();
    auto pake = ClientPake::respond(candidates, "123456", kBinding);
    if (n >= 1 && n <= 4) {
      ASSERT_TRUE(pake.has_value()) << n;
      EXPECT_EQ(pake->replies().size(), n);
    } else {
      ASSERT_FALSE(pake.has_value()) << n;
      EXPECT_EQ(pake.error().to_string(), "wrong number of pairing candidates");
    }
  }
}

TEST(Respond, AnyBadCandidateFailsTheWhole) {
  Bytes non_canonical(48, 0);
  std::fill(non_canonical.begin() + 16, non_canonical.end(), 0xff);  // y >= p
  Bytes negative(48, 0);
  negative[16] = 1;  // odd encoding: never canonical
  // A valid point with the top bit of its last byte set: non-canonical, though libsodium 1.0.18 takes it.
  Bytes top_bit = room_candidates(1)[0];
  top_bit[47] |= 0x80;
  struct Case {
    const char* name;
    Bytes bad;
  } cases[] = {
      {"47 bytes", Bytes(47, 1)},   {"49 bytes", Bytes(49, 1)},       {"non-canonical point", non_canonical},
      {"negative point", negative}, {"identity point", Bytes(48, 0)}, {"top bit set", top_bit},
  };
  for (const auto& c : cases) {
    auto candidates = room_candidates(3);
    candidates[1] = c.bad;
    auto pake = ClientPake::respond(candidates, "123456", kBinding);
    ASSERT_FALSE(pake.has_value()) << c.name;
    EXPECT_EQ(pake.error(), PairingError::Kind::InvalidPacket) << c.name;
    EXPECT_EQ(pake.error().to_string(), "invalid pairing packet");
  }
}

TEST(Respond, EntropyFailureIsReported) {
  auto pake = ClientPake::respond(room_candidates(2), "123456", kBinding,
                                  [](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(pake.has_value());
  EXPECT_EQ(pake.error().to_string(), "random number generator failed");
}

TEST(Respond, FreshScalarsEachCall) {
  const auto candidates = room_candidates(1);
  auto a = ClientPake::respond(candidates, "123456", kBinding);
  auto b = ClientPake::respond(candidates, "123456", kBinding);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->replies()[0].packet, b->replies()[0].packet);
  EXPECT_NE(a->replies()[0].mac, b->replies()[0].mac);
}

// The room and the client each run their side; returns what each ends up with.
struct Exchange {
  std::optional<qp::initiator::Accepted> room;
  std::optional<qp::pake::SessionKey> client;
};

Exchange run_exchange(size_t n, std::string_view room_code, std::string_view client_code, const Bytes& room_binding,
                      const Bytes& client_binding) {
  auto room = qp::initiator::RoomPake::start(n, room_code, room_binding);
  auto pake = ClientPake::respond(room->candidates(), client_code, client_binding);
  EXPECT_TRUE(pake.has_value());
  std::vector<qp::initiator::ReplyBytes> replies;
  for (const auto& r : pake->replies())
    replies.push_back({Bytes(r.packet.begin(), r.packet.end()), Bytes(r.mac.begin(), r.mac.end())});
  Exchange ex;
  ex.room = room->finish(replies);
  // A room that cannot verify would refuse; feed the client a confirmation anyway to see it reject it.
  Bytes confirmation = ex.room ? Bytes(ex.room->confirmation.begin(), ex.room->confirmation.end()) : Bytes(32, 7);
  ex.client = std::move(*pake).verify_server(confirmation);
  return ex;
}

TEST(Exchange, BothSidesDeriveTheSameKey) {
  for (size_t n : {1u, 4u}) {
    auto ex = run_exchange(n, "8412 0045", "8412 0045", kBinding, kBinding);
    ASSERT_TRUE(ex.room.has_value());
    EXPECT_EQ(ex.room->index, 0u);
    ASSERT_TRUE(ex.client.has_value());
    EXPECT_EQ(ex.client->bytes(), ex.room->key.bytes());
  }
}

TEST(Exchange, WrongCodeOrOtherConnectionNeverPairs) {
  Bytes other_binding = kBinding;
  other_binding[31] ^= 0x80;
  struct Case {
    const char* name;
    std::string_view client_code;
    Bytes client_binding;
  } cases[] = {
      {"wrong code", "123457", kBinding},
      {"code differs in case only", "ABCDEF", kBinding},
      {"other binding", "abcdef", other_binding},
  };
  for (const auto& c : cases) {
    auto ex = run_exchange(2, "abcdef", c.client_code, kBinding, c.client_binding);
    EXPECT_FALSE(ex.room.has_value()) << c.name;
    EXPECT_FALSE(ex.client.has_value()) << c.name;
  }
  // A confirmation computed by a room on another connection matches nothing on ours.
  auto room = qp::initiator::RoomPake::start(1, "abcdef", other_binding);
  auto client_view = ClientPake::respond(room->candidates(), "abcdef", other_binding);
  std::vector<qp::initiator::ReplyBytes> replies{
      {Bytes(client_view->replies()[0].packet.begin(), client_view->replies()[0].packet.end()),
       Bytes(client_view->replies()[0].mac.begin(), client_view->replies()[0].mac.end())}};
  auto accepted = room->finish(replies);
  ASSERT_TRUE(accepted.has_value());
  auto ours = ClientPake::respond(room->candidates(), "abcdef", kBinding);
  EXPECT_FALSE(std::move(*ours).verify_server(accepted->confirmation).has_value());
}

// The room's side decodes the client's reply packet with the same strict rule.
TEST(Exchange, RoomRefusesAReplyWithTheTopBitSet) {
  auto room = qp::initiator::RoomPake::start(1, "123456", kBinding);
  ASSERT_TRUE(room.has_value());
  auto pake = ClientPake::respond(room->candidates(), "123456", kBinding);
  ASSERT_TRUE(pake.has_value());
  Bytes packet(pake->replies()[0].packet.begin(), pake->replies()[0].packet.end());
  EXPECT_TRUE(room->confirm_unchecked(0, packet).has_value());
  packet[31] |= 0x80;
  EXPECT_FALSE(room->confirm_unchecked(0, packet).has_value());
  const std::vector<qp::initiator::ReplyBytes> replies{
      {packet, Bytes(pake->replies()[0].mac.begin(), pake->replies()[0].mac.end())}};
  EXPECT_FALSE(room->finish(replies).has_value());
}

TEST(VerifyServer, SelectsTheMatchingCandidateAndRejectsOddLengths) {
  auto v = load_vectors();
  ASSERT_FALSE(v.empty());
  const Bytes password = unhex(v["password"]);
  const std::string code(password.begin(), password.end());
  std::vector<Bytes> candidates;
  for (int i = 0; i < 3; ++i) candidates.push_back(unhex(v["candidate" + std::to_string(i)]));
  const Bytes second = unhex(v["confirmation1"]);
  struct Case {
    const char* name;
    Bytes mac;
    std::optional<std::string> key;
  } cases[] = {
      {"second of three", second, v["key1"]},
      {"31 bytes", Bytes(second.begin(), second.end() - 1), std::nullopt},
      {"33 bytes",
       [&] {
         auto b = second;
         b.push_back(0);
         return b;
       }(),
       std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"one bit off",
       [&] {
         auto b = second;
         b[31] ^= 1;
         return b;
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto pake = ClientPake::respond(candidates, code, unhex(v["binding"]), Scripted{unhex(v["client_random"])});
    ASSERT_TRUE(pake.has_value());
    auto key = std::move(*pake).verify_server(c.mac);
    ASSERT_EQ(key.has_value(), c.key.has_value()) << c.name;
    if (key) {
      EXPECT_EQ(hex(key->bytes()), *c.key) << c.name;
    }
  }
}

TEST(Generator, PasswordPaddingFillsTheFirstBlock) {
  const std::array<std::uint8_t, 16> sid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes binding{0xaa, 0xbb};
  struct Case {
    size_t length;
    size_t pad;
  } cases[] = {{0, 109}, {6, 103}, {109, 0}, {110, 127}, {237, 0}, {238, 127}};
  for (const auto& c : cases) {
    const std::string password(c.length, 'x');
    const std::string in = qp::cpace::generator_input(password, sid, binding);
    EXPECT_EQ(qp::cpace::pad_length(c.length), c.pad) << c.length;
    ASSERT_EQ(in.size(), 19 + c.length + c.pad + 16 + 1 + 16 + 1 + 16 + binding.size());
    EXPECT_EQ(in.substr(0, 19), "CPaceRistretto255-1");
    EXPECT_EQ(in.substr(19 + c.length, c.pad), std::string(c.pad, '\0')) << c.length;
    EXPECT_EQ(static_cast<std::uint8_t>(in[19 + c.length + c.pad]), 1) << "session id follows the padding";
    EXPECT_EQ(in.substr(19 + c.length + c.pad + 16), std::string("\x10quorvelin-server\x10quorvelin-client\xaa\xbb"));
  }
}

TEST(CtEq, ComparesExactly32Bytes) {
  qp::pake::Bytes32 expected{};
  for (size_t i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i * 7);
  Bytes same(expected.begin(), expected.end());
  EXPECT_TRUE(qp::pake::ct_eq(expected, same));
  for (size_t i : {0u, 15u, 31u}) {
    Bytes off = same;
    off[i] ^= 0x40;
    EXPECT_FALSE(qp::pake::ct_eq(expected, off)) << i;
  }
  EXPECT_FALSE(qp::pake::ct_eq(expected, Bytes(same.begin(), same.end() - 1)));
  Bytes longer = same;
  longer.push_back(0);
  EXPECT_FALSE(qp::pake::ct_eq(expected, longer));
  EXPECT_FALSE(qp::pake::ct_eq(expected, Bytes{}));
}
