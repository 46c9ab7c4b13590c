// Extension information: the message on its own, then as the server's answer to the service
// request (before SERVICE_ACCEPT), where it must give the same list.
#include <cstdlib>

#include "ssh/ext_info.hpp"
#include "fake_auth_context.hpp"
#include "ssh/userauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx;
  ByteView payload(data, size);
  auto parsed = ssh::parseServerSigAlgs(payload);
  if (size == 0) return 0;
  const uint8_t accept[] = {6, 0, 0, 0, 12, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't', 'h'};
  fuzz::ScriptedAuthContext ctx({payload, ByteView(accept, sizeof accept)});
  auto service = ssh::requestUserAuthService(ctx);
  // A message 7 that parses on its own must give the same list on the way to the service.
  if (payload[0] == ssh::kMsgExtInfo && parsed && (!service || *service != *parsed)) std::abort();
  return 0;
}
