#pragma once
// The bytes of a sealed relay frame. A frame is made at its predicted length and every byte is
// written right after, so making room does not zero it first: for a frame of a megabyte the
// zeroing cost about as much as writing it.
#include "base/byte_buffer.hpp"

namespace qv::link {

using FrameBytes = qv::ByteBuffer;

}  // namespace qv::link
