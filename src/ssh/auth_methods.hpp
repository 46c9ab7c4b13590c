// The "keyboard-interactive" (RFC 4256) and "publickey" (RFC 4252 section 7) methods. Both
// are blind to the console: keyboard-interactive asks its questions through the answer
// callback it is given, publickey signs with the signer it is given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ssh/signer.hpp"
#include "ssh/userauth.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::ssh {

// Called once per information request with its name, instruction, questions in order and one
// echo flag per question; returns one answer per question, in question order.
using KeyboardInteractiveCallback = std::function<Result<std::vector<SecretString>>(
    const std::string& name, const std::string& instruction,
    const std::vector<std::string>& questions, const std::vector<bool>& echoes)>;

AuthMethodPtr keyboardInteractiveMethod(KeyboardInteractiveCallback answer);

// One key: the signature algorithm is chosen from the server's "server-sig-algs", the key is
// offered without a signature first, and signed for only when the server accepts it.
AuthMethodPtr publicKeyMethod(SignerPtr signer);

// The algorithm publicKeyMethod uses: the first of the key's own algorithms that the server
// names in serverSigAlgs (comma-separated), else the key's type name.
std::string choosePublicKeyAlgorithm(const Signer& signer,
                                     const std::optional<std::string>& serverSigAlgs);

}  // namespace vx::ssh
