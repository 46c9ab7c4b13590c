// Builds the method list before any network traffic: with a key file, "publickey" with the
// loaded key (one passphrase question at most); otherwise "password" then
// "keyboard-interactive".
#include "auth/authentication.hpp"

#include "auth/answer_routine.hpp"
#include "auth/key_file.hpp"
#include "auth/private_key.hpp"
#include "console/prompt.hpp"
#include "ssh/auth_methods.hpp"

namespace vx::auth {

namespace {

Result<ssh::SignerPtr> loadKey(platform::StdinFile& in, platform::OutputStream& out,
                               const std::string& keyPath) {
  auto file = readKeyFile(keyPath);
  if (!file) return failWrap("read private key", std::move(file).error());
  auto signer = parsePrivateKey(*file);
  if (signer) return signer;
  if (!signer.error().is(ErrorKind::PassphraseMissing))
    return failWrap("parse private key", std::move(signer).error());
  VX_TRY(SecretString passphrase, console::readSecret(in, out, "Private key passphrase: "));
  signer = parsePrivateKeyWithPassphrase(
      *file, ByteView(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()));
  if (!signer) return failWrap("unlock private key", std::move(signer).error());
  return signer;
}

}  // namespace

Result<ssh::AuthMethods> authentication(platform::StdinFile& in, platform::OutputStream& out,
                                        const std::string& keyPath, const std::string& password) {
  if (!keyPath.empty()) {
    VX_TRY(ssh::SignerPtr signer, loadKey(in, out, keyPath));
    return ssh::AuthMethods{ssh::publicKeyMethod(std::move(signer))};
  }
  SecretString secret(password.data(), password.size());
  // Asked even if the server later offers neither method: every question comes before the
  // connection.
  if (secret.empty()) {
    VX_TRY(secret, console::readSecret(in, out, "Password: "));
  }
  return ssh::AuthMethods{ssh::passwordMethod(std::move(secret)),
                          ssh::keyboardInteractiveMethod(answerRoutine(in, out))};
}

}  // namespace vx::auth
