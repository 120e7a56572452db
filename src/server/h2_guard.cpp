#include "server/h2_guard.hpp"

#include <algorithm>
#include <cstring>

namespace orlan::server {
namespace {

constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kPushPromise = 0x5;
constexpr std::uint8_t kContinuation = 0x9;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriority = 0x20;

// An HPACK integer with an N-bit prefix; false when it runs off the end or
// exceeds 2^32.
bool ReadInt(const std::uint8_t* p, std::size_t n, std::size_t& pos, int prefix_bits, std::uint64_t& value) {
  if (pos >= n) return false;
  const std::uint64_t max_prefix = (1u << prefix_bits) - 1;
  value = p[pos++] & max_prefix;
  if (value < max_prefix) return true;
  int shift = 0;
  while (pos < n) {
    const std::uint8_t b = p[pos++];
    value += static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (value > 0xffffffffull) return false;
    if ((b & 0x80) == 0) return true;
    shift += 7;
    if (shift > 28) return false;
  }
  return false;
}

}  // namespace

bool H2HeaderGuard::StringsWithin(const std::uint8_t* block, std::size_t n, std::size_t max_string) {
  std::size_t pos = 0;
  // One string literal: the Huffman bit, its length, its bytes.
  auto string = [&](bool& ok) {
    std::uint64_t len = 0;
    if (!ReadInt(block, n, pos, 7, len)) return true;  // malformed: nghttp2 decides
    if (len > max_string) {
      ok = false;
      return false;
    }
    if (len > n - pos) return true;
    pos += static_cast<std::size_t>(len);
    return true;
  };
  while (pos < n) {
    const std::uint8_t b = block[pos];
    std::uint64_t index = 0;
    int prefix = 0;
    if ((b & 0x80) != 0) {
      prefix = 7;  // indexed field
    } else if ((b & 0xc0) == 0x40) {
      prefix = 6;  // literal with incremental indexing
    } else if ((b & 0xe0) == 0x20) {
      prefix = 5;  // dynamic table size update
    } else {
      prefix = 4;  // literal without indexing / never indexed
    }
    if (!ReadInt(block, n, pos, prefix, index)) return true;
    if (prefix == 7 || prefix == 5) continue;
    bool ok = true;
    if (index == 0 && !string(ok)) return ok;  // literal name
    if (!string(ok)) return ok;                // value
  }
  return true;
}

void H2HeaderGuard::StartFrame(std::vector<std::uint8_t>& out) {
  left_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
  type_ = head_[3];
  flags_ = head_[4];
  stream_ = ((std::uint32_t{head_[5]} & 0x7f) << 24) | (std::uint32_t{head_[6]} << 16) |
            (std::uint32_t{head_[7]} << 8) | head_[8];
  in_frame_ = true;
  holding_ = false;
  dropping_ = false;
  if (refused_) {
    dropping_ =
        type_ == kHeaders || type_ == kContinuation || type_ == kPushPromise || (stream_ != 0 && stream_ > max_stream_);
  } else if (type_ == kHeaders || (in_block_ && type_ == kContinuation)) {
    holding_ = true;
    if (type_ == kHeaders) {
      if (in_block_) {
        // A new block inside a block: a protocol error that nghttp2 reports.
        out.insert(out.end(), held_.begin(), held_.end());
        held_.clear();
        fragments_.clear();
      }
      in_block_ = true;
      block_stream_ = stream_;
      continuations_ = 0;
    } else {
      ++continuations_;
    }
    held_.insert(held_.end(), head_, head_ + 9);
    frame_start_ = held_.size();
  } else if (in_block_) {
    // Anything but CONTINUATION inside a block: a protocol error that nghttp2
    // reports; what was held goes on as it came.
    out.insert(out.end(), held_.begin(), held_.end());
    std::vector<std::uint8_t>().swap(held_);
    fragments_.clear();
    in_block_ = false;
  }
  if (!holding_ && !dropping_) out.insert(out.end(), head_, head_ + 9);
}

// The frame of a held block is complete: add its fragment; at the block's end
// hand it on or refuse it.
bool H2HeaderGuard::EndHeldFrame(std::vector<std::uint8_t>& out) {
  const std::uint8_t* p = held_.data() + frame_start_;
  std::size_t len = held_.size() - frame_start_;
  bool malformed = false;
  if (type_ == kHeaders) {
    std::size_t pad = 0;
    if ((flags_ & kPadded) != 0) {
      if (len < 1) {
        malformed = true;
      } else {
        pad = p[0];
        ++p;
        --len;
      }
    }
    if (!malformed && (flags_ & kPriority) != 0) {
      if (len < 5) {
        malformed = true;
      } else {
        p += 5;
        len -= 5;
      }
    }
    if (!malformed && pad > len) malformed = true;
    if (!malformed) len -= pad;
  }
  if (malformed) {
    // nghttp2 reports the malformed frame itself.
    out.insert(out.end(), held_.begin(), held_.end());
    std::vector<std::uint8_t>().swap(held_);
    fragments_.clear();
    in_block_ = false;
    return false;
  }
  fragments_.emplace_back(static_cast<std::size_t>(p - held_.data()), len);
  if (held_.size() > limits_.max_block || continuations_ > limits_.max_continuations) return Refuse();
  if ((flags_ & kEndHeaders) == 0) return false;
  in_block_ = false;
  // The fragments side by side, only for the moment of the check.
  bool within = true;
  if (fragments_.size() == 1) {
    within = StringsWithin(held_.data() + fragments_[0].first, fragments_[0].second, limits_.max_string);
  } else {
    std::vector<std::uint8_t> block;
    for (const auto& [at, n] : fragments_) block.insert(block.end(), held_.begin() + at, held_.begin() + at + n);
    within = StringsWithin(block.data(), block.size(), limits_.max_string);
  }
  if (!within) return Refuse();
  out.insert(out.end(), held_.begin(), held_.end());
  max_stream_ = std::max(max_stream_, block_stream_);
  held_.clear();
  fragments_.clear();
  if (held_.capacity() > (64u << 10)) std::vector<std::uint8_t>().swap(held_);
  return false;
}

bool H2HeaderGuard::Refuse() {
  refused_ = true;
  refused_stream_ = block_stream_;
  in_block_ = false;
  std::vector<std::uint8_t>().swap(held_);
  fragments_.clear();
  return true;
}

bool H2HeaderGuard::RefuseHeld() {
  if (!in_block_ || refused_) return false;
  Refuse();
  holding_ = false;
  dropping_ = in_frame_;  // the rest of the frame being read is dropped
  return true;
}

H2HeaderGuard::Verdict H2HeaderGuard::Feed(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& out) {
  bool newly_refused = false;
  std::size_t i = 0;
  if (preface_left_ > 0) {
    const std::size_t take = std::min(n, preface_left_);
    out.insert(out.end(), data, data + take);
    preface_left_ -= take;
    i += take;
  }
  while (i < n) {
    if (!in_frame_) {
      const std::size_t take = std::min(n - i, sizeof(head_) - head_have_);
      std::memcpy(head_ + head_have_, data + i, take);
      head_have_ += take;
      i += take;
      if (head_have_ < sizeof(head_)) break;
      head_have_ = 0;
      StartFrame(out);
    } else {
      const std::size_t take = std::min(n - i, left_);
      if (holding_) {
        held_.insert(held_.end(), data + i, data + i + take);
        if (held_.size() > limits_.max_block) {
          // Refused before the frame ends; the rest of it is dropped.
          newly_refused = Refuse();
          holding_ = false;
          dropping_ = true;
        }
      } else if (!dropping_) {
        out.insert(out.end(), data + i, data + i + take);
      }
      left_ -= take;
      i += take;
    }
    if (in_frame_ && left_ == 0) {
      in_frame_ = false;
      if (holding_ && EndHeldFrame(out)) newly_refused = true;
      holding_ = false;
    }
  }
  return newly_refused ? Verdict::kRefused : Verdict::kPass;
}

}  // namespace orlan::server
