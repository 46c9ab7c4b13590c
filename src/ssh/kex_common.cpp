// Message 30 and 31 framing shared by every key exchange method.
#include "ssh/kex_common.hpp"

#include "ssh/wire.hpp"
#include "util/text.hpp"

namespace vx::ssh {

Result<ServerReply> parseServerReply(ByteView payload, ValueEncoding encoding) {
  Reader r(payload);
  uint8_t type = r.byte();
  if (!r.ok()) return fail("ssh: empty key exchange reply");
  // The empty check comes first, so an empty payload gets its own message instead of a type error.
  if (type != kMsgKexReplyValue)
    return fail(format("ssh: unexpected message type %d (expected key exchange reply)", int(type)));
  ServerReply reply;
  reply.hostKey = r.string();
  // The returned views point into payload, so payload must outlive the reply.
  reply.value = encoding == ValueEncoding::Mpint ? r.positiveMpint() : r.string();
  reply.signature = r.string();
  // Bytes left after the signature are rejected here.
  if (!r.done()) return fail("ssh: malformed key exchange reply");
  return reply;
}

Bytes clientInitMessage(ByteView value, ValueEncoding encoding) {
  Writer w;
  w.byte(kMsgKexInitValue);
  // The client's value uses the same encoding that parseServerReply expects for the server's
  // value.
  if (encoding == ValueEncoding::Mpint)
    w.mpint(value);
  else
    w.string(value);
  return w.take();
}

}  // namespace vx::ssh
