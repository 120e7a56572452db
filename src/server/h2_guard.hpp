// Reads the frames an HTTP/2 client sends before nghttp2 does, to catch the
// header blocks that nghttp2 could only answer by ending the connection at
// once (a header string over its 64 KiB bound, a block over our size or
// frame-count bounds). Such a block is never handed on: the session then says
// GOAWAY with the last stream it accepted and finishes those streams, so one
// oversized request costs only itself. Knows nothing of sockets or nghttp2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orlan::server {

class H2HeaderGuard {
 public:
  struct Limits {
    std::size_t max_string = 65536;            // one HPACK name or value as sent
    std::size_t max_block = (1 << 20) + 4096;  // one header block as sent, all its frames
    std::size_t max_continuations = 72;        // CONTINUATION frames of one block
  };

  explicit H2HeaderGuard(Limits limits) : limits_(limits) {}

  enum class Verdict {
    kPass,     // everything so far is fine
    kRefused,  // a header block was refused just now (reported once)
  };

  // Takes `n` bytes the client sent and appends to `out` the bytes that may go
  // to nghttp2 now; bytes of an unfinished header block are held back. After a
  // refusal only frames of the connection and of streams already accepted go
  // on; header blocks and frames of new streams are dropped.
  Verdict Feed(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& out);

  bool refused() const { return refused_; }
  // A header block is being held (it has not ended yet).
  bool holding_block() const { return in_block_; }
  // Bytes the guard holds now (the unfinished block, once).
  std::size_t held_bytes() const { return held_.capacity(); }
  // Refuses the block being held, as if it were over the limits (the memory
  // budget cannot hold it); true when there was one.
  bool RefuseHeld();
  // The stream whose header block was refused (0: none).
  std::uint32_t refused_stream() const { return refused_stream_; }

  // True when every name and value in an HPACK header block fragment is at most
  // `max_string` bytes as sent. A block that cannot be walked is let through:
  // nghttp2 reports its own error for it.
  static bool StringsWithin(const std::uint8_t* block, std::size_t n, std::size_t max_string);

 private:
  void StartFrame(std::vector<std::uint8_t>& out);
  // True when the block was refused just now.
  bool EndHeldFrame(std::vector<std::uint8_t>& out);
  bool Refuse();

  Limits limits_;
  std::size_t preface_left_ = 24;  // the client connection preface passes as it is
  std::uint8_t head_[9] = {};
  std::size_t head_have_ = 0;
  // The frame being read.
  std::uint8_t type_ = 0;
  std::uint8_t flags_ = 0;
  std::uint32_t stream_ = 0;
  std::size_t left_ = 0;  // payload bytes still to come
  bool in_frame_ = false;
  bool holding_ = false;   // the frame belongs to a header block being held
  bool dropping_ = false;  // the frame is dropped
  // The header block being held: its raw frames, and where in them its
  // fragments are (offset, length), so that the block is held once.
  std::vector<std::uint8_t> held_;
  std::size_t frame_start_ = 0;  // the payload of the frame being read, in held_
  std::vector<std::pair<std::size_t, std::size_t>> fragments_;
  std::size_t continuations_ = 0;
  bool in_block_ = false;
  std::uint32_t block_stream_ = 0;
  std::uint32_t max_stream_ = 0;  // highest stream whose header block went on
  bool refused_ = false;
  std::uint32_t refused_stream_ = 0;
};

}  // namespace orlan::server
