// Blowfish's state and the three operations bcrypt_pbkdf needs: encipher one block, the plain
// key schedule (expand0state) and the salted one (expandstate). The state is plain uint32
// tables so the round function is four table lookups and no allocation.
#pragma once

#include <cstdint>

#include "util/bytes.hpp"

namespace vx::crypto {

struct BlowfishState {
  uint32_t p[18];
  uint32_t s[4][256];
};

// Loads the initial subkeys and S-boxes (the hexadecimal digits of pi).
void blowfishInit(BlowfishState& st);

// Encrypts the 64-bit block (l, r) in place.
inline void blowfishEncipher(const BlowfishState& st, uint32_t& l, uint32_t& r) {
  auto f = [&st](uint32_t x) {
    return ((st.s[0][x >> 24] + st.s[1][(x >> 16) & 0xff]) ^ st.s[2][(x >> 8) & 0xff]) +
           st.s[3][x & 0xff];
  };
  uint32_t xl = l ^ st.p[0];
  uint32_t xr = r;
#pragma GCC unroll 8
  for (int i = 1; i < 17; i += 2) {
    xr ^= f(xl) ^ st.p[i];
    xl ^= f(xr) ^ st.p[i + 1];
  }
  l = xr ^ st.p[17];
  r = xl;
}

// Key schedule: the key (cycled, non-empty) is mixed into the subkeys, then the state is
// re-encrypted from a zero block. From the initial state this is Blowfish's own key setup.
void blowfishExpand0State(BlowfishState& st, ByteView key);

// As blowfishExpand0State, but each block is first mixed with the next 8 bytes of the
// (cycled, non-empty) salt: the schedule of bcrypt.
void blowfishExpandState(BlowfishState& st, ByteView salt, ByteView key);

// Two independent blowfishExpand0State calls run in lockstep. Each encipherment depends on
// the previous one, so a single schedule leaves the processor waiting on table loads; two
// interleaved chains fill those gaps.
void blowfishExpand0StatePair(BlowfishState& a, ByteView keyA, BlowfishState& b, ByteView keyB);

}  // namespace vx::crypto
