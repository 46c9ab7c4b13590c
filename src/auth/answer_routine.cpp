// Keyboard-interactive answer routine; see answer_routine.hpp. The server writes the
// instruction and the questions, so they are shown with their control bytes escaped.
#include "auth/answer_routine.hpp"

#include "console/line_reader.hpp"
#include "console/prompt.hpp"
#include "util/text.hpp"

namespace vx::auth {

ssh::KeyboardInteractiveCallback answerRoutine(platform::StdinFile& in,
                                               platform::OutputStream& out) {
  return [&in, &out](const std::string& /*name*/, const std::string& instruction,
                     const std::vector<std::string>& questions,
                     const std::vector<bool>& echoes) -> Result<std::vector<SecretString>> {
    if (!instruction.empty()) {
      (void)out.write(escapeControls(instruction));
      (void)out.write(std::string_view("\n"));
    }
    // One reader per request: bytes it buffers beyond the request's answers die with it.
    console::LineReader challengeReader(in);
    std::vector<SecretString> answers;
    for (size_t i = 0; i < questions.size(); ++i) {
      if (echoes[i]) {
        (void)out.write(escapeControls(questions[i]));
        VX_TRY(SecretString answer, console::readSecretLine(challengeReader));
        answers.push_back(std::move(answer));
      } else {
        VX_TRY(SecretString answer, console::readSecret(in, out, escapeControls(questions[i])));
        answers.push_back(std::move(answer));
      }
    }
    return answers;
  };
}

}  // namespace vx::auth
