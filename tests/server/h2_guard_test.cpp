/*
 * Builds HTTP/2 traffic by hand and feeds it to H2HeaderGuard, which copies acceptable bytes to an
 * output buffer and refuses header blocks that break a limit. Frame, Int and Literal make the wire
 * pieces, Cat joins them, and FeedAll hands them over in steps of a chosen size so that the same
 * input is cut in different places. The tests compare the output byte for byte and count refusals.
 * Input to Feed starts with kPreface, while StringsWithin takes a bare header block.
 */
#include "server/h2_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlan::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kContinuation = 9;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;

// Puts the 9-byte frame header before the payload: 24-bit length, type, flags and stream id, high
// bytes first. A payload of 70000 bytes gets the length bytes 0x01 0x11 0x70.
Bytes Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload) {
  Bytes out{static_cast<std::uint8_t>(payload.size() >> 16),
            static_cast<std::uint8_t>(payload.size() >> 8),
            static_cast<std::uint8_t>(payload.size()),
            type,
            flags,
            static_cast<std::uint8_t>(stream >> 24),
            static_cast<std::uint8_t>(stream >> 16),
            static_cast<std::uint8_t>(stream >> 8),
            static_cast<std::uint8_t>(stream)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Writes an HPACK integer whose first byte shares its upper bits with `first`. With a 7-bit
// prefix, 3000 does not fit below 127, so 0x7f goes out and the remaining 2873 follows in groups
// of 7 bits, low group first: 0xb9 0x16. A value of exactly 127 still needs a second byte, 0x00.
void Int(Bytes& out, std::uint64_t v, int prefix, std::uint8_t first) {
  const std::uint64_t max = (1u << prefix) - 1;
  if (v < max) {
    out.push_back(static_cast<std::uint8_t>(first | v));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// A literal field without indexing, with a literal name.
Bytes Literal(std::size_t name_len, std::size_t value_len, bool huffman = false) {
  Bytes out{0x00};
  Int(out, name_len, 7, 0);
  out.insert(out.end(), name_len, 'n');
  // Only the Huffman flag is set; the bytes are not real Huffman code. That is enough here because
  // the check looks at the length and does not decode.
  Int(out, value_len, 7, huffman ? 0x80 : 0);
  out.insert(out.end(), value_len, 'v');
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kPreface = [] {
  const std::string p = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  return Bytes(p.begin(), p.end());
}();

TEST(H2HeaderGuard, StringLengthsAsSent) {
  struct Case {
    Bytes block;
    bool within;
  };
  // The bound of 65536 is inclusive, for names as for values. In the mixed block the guard has to
  // step over two indexed fields, a short literal and a table size update to reach the name that
  // is too long.
  const Case cases[] = {
      {Literal(5, 65536), true},
      {Literal(5, 65537), false},
      {Literal(65537, 1), false},
      {Literal(5, 70000, true), false},  // Huffman or not, the length as sent counts
      {Cat({Bytes{0x82, 0x87}, Literal(3, 10), Bytes{0x3f, 0xe1, 0x1f}, Literal(4, 65537)}), false},
      {Cat({Bytes{0x40}, Literal(3, 10)}), true},               // indexing flag forms
      {Bytes{0x00, 0x05, 'a'}, true},                           // runs off the end: nghttp2 decides
      {Bytes{0x00, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff}, true},  // integer overflow: nghttp2 decides
      {Bytes{}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(H2HeaderGuard::StringsWithin(cases[i].block.data(), cases[i].block.size(), 65536), cases[i].within)
        << "case " << i;
  }
}

// Feeds everything in pieces of `step` bytes and gathers what goes on.
Bytes FeedAll(H2HeaderGuard& guard, const Bytes& in, std::size_t step, int* refusals = nullptr) {
  Bytes out;
  for (std::size_t i = 0; i < in.size(); i += step) {
    const std::size_t n = std::min(step, in.size() - i);
    // Feed appends to `out` and may be called again after a refusal, so the count shows whether a
    // refusal is reported once or repeatedly.
    if (guard.Feed(in.data() + i, n, out) == H2HeaderGuard::Verdict::kRefused && refusals != nullptr) ++*refusals;
  }
  return out;
}

TEST(H2HeaderGuard, PassesEverythingThatIsFine) {
  // The block is 3010 bytes and is cut at 1000, inside the long value, so that one string spans
  // HEADERS and CONTINUATION.
  const Bytes block = Cat({Bytes{0x82}, Literal(4, 3000)});
  const Bytes in =
      Cat({kPreface, Frame(kSettings, 0, 0, {}), Frame(kHeaders, 0, 1, Bytes(block.begin(), block.begin() + 1000)),
           Frame(kContinuation, kEndHeaders, 1, Bytes(block.begin() + 1000, block.end())),
           Frame(kData, kEndStream, 1, Bytes(100, 'd'))});
  // Steps of 1 and 7 split frame headers and lengths; the two large ones exceed the 3170 bytes of
  // input and feed it in one call.
  for (std::size_t step : {1u, 7u, 4096u, 100000u}) {
    H2HeaderGuard guard({});
    EXPECT_EQ(FeedAll(guard, in, step), in) << step;
    EXPECT_FALSE(guard.refused());
  }
}

TEST(H2HeaderGuard, RefusesTheBlockAndDropsNewStreams) {
  const Bytes good = Frame(kHeaders, kEndHeaders | kEndStream, 1, Cat({Bytes{0x82}, Literal(3, 10)}));
  const Bytes bad = Frame(kHeaders, kEndHeaders | kEndStream, 3, Literal(3, 70000));
  const Bytes data1 = Frame(kData, kEndStream, 1, Bytes(10, 'a'));
  const Bytes data3 = Frame(kData, 0, 3, Bytes(10, 'b'));
  const Bytes settings = Frame(kSettings, 0, 0, {});
  // This block is fine by itself. It is dropped only because it opens a stream after the refusal.
  const Bytes later = Frame(kHeaders, kEndHeaders, 5, Literal(3, 10));
  for (std::size_t step : {1u, 13u, 200000u}) {
    H2HeaderGuard guard({});
    int refusals = 0;
    const Bytes out = FeedAll(guard, Cat({kPreface, good, bad, data1, data3, settings, later}), step, &refusals);
    // The connection's frames and those of stream 1 go on; stream 3 and later never do.
    EXPECT_EQ(out, Cat({kPreface, good, data1, settings})) << step;
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(guard.refused_stream(), 3u);
  }
}

TEST(H2HeaderGuard, BoundsBlocksByFramesAndSize) {
  // Endless CONTINUATION frames.
  Bytes many = Frame(kHeaders, 0, 1, Bytes{0x82});
  for (int i = 0; i < 100; ++i) many = Cat({many, Frame(kContinuation, 0, 1, Bytes{0x82})});
  // The 101 frames carry one byte each, far below the size bound of 1 MiB, so the limit of 72
  // frames is what refuses them.
  H2HeaderGuard a({65536, 1 << 20, 72});
  int refusals = 0;
  // Only the preface comes out: frames of a block are held back until the whole block has been
  // accepted.
  EXPECT_EQ(FeedAll(a, Cat({kPreface, many}), 50, &refusals), kPreface);
  EXPECT_EQ(refusals, 1);
  // A block over the size bound, refused before it ends.
  H2HeaderGuard b({65536, 4096, 72});
  refusals = 0;
  // 0x82 is a complete one-byte indexed field, so the block contains no strings and only the
  // 4096-byte size bound can refuse it.
  const Bytes big = Frame(kHeaders, kEndHeaders, 1, Bytes(10000, 0x82));
  EXPECT_EQ(FeedAll(b, Cat({kPreface, big}), 1000, &refusals), kPreface);
  EXPECT_EQ(refusals, 1);
}

TEST(H2HeaderGuard, PaddingAndPriorityAreNotPartOfTheBlock) {
  // PADDED | PRIORITY: pad length 4, 5 bytes of priority, the fragment, 4 bytes of padding
  // whose bytes would read as an oversized literal if counted.
  Bytes payload{4, 0, 0, 0, 0, 16};
  const Bytes fragment = Literal(3, 10);
  payload.insert(payload.end(), fragment.begin(), fragment.end());
  payload.insert(payload.end(), {0x00, 0x7f, 0xff, 0x7f});
  // 0x8 is PADDED and 0x20 is PRIORITY. Of the 26 payload bytes, 6 in front and 4 at the end are
  // skipped for the check, which leaves the 16-byte literal. The output must still contain them
  // all.
  const Bytes in = Cat({kPreface, Frame(kHeaders, kEndHeaders | 0x8 | 0x20, 1, payload)});
  H2HeaderGuard guard({});
  EXPECT_EQ(FeedAll(guard, in, 3), in);
  EXPECT_FALSE(guard.refused());
}

}  // namespace
}  // namespace orlan::server
