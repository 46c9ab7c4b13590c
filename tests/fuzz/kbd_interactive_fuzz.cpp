// The keyboard-interactive method against a server that sends the input's messages: banners,
// extension information, information requests (name, instruction, prompts with echo flags),
// failures and success. The console's part answers every prompt, except when a request's name
// is "short": then one answer is missing, which the method must refuse.
#include "fake_auth_context.hpp"
#include "message_sequence.hpp"
#include "ssh/auth_methods.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx;
  fuzz::ScriptedAuthContext ctx(fuzz::messageSequence(ByteView(data, size)));
  auto method = ssh::keyboardInteractiveMethod(
      [](const std::string& name, const std::string& instruction,
         const std::vector<std::string>& questions,
         const std::vector<bool>& echoes) -> Result<std::vector<SecretString>> {
        if (questions.size() != echoes.size()) std::abort();
        std::vector<SecretString> answers(questions.size(), SecretString("answer"));
        if (name == "short" && !answers.empty()) answers.pop_back();
        (void)instruction;
        return answers;
      });
  auto outcome = method->attempt(ctx);
  if (!outcome) (void)outcome.error().text();
  return 0;
}
