#ifndef ROUNDTRIP_BLOCK_H
#define ROUNDTRIP_BLOCK_H

// roundtrip passes its samples through the transform in blocks of this many
// points, the last one padded with zeros.
inline constexpr int kRoundtripBlock = 65536;

#endif
