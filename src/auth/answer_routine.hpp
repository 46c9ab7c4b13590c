// The keyboard-interactive answer routine: puts one information request's questions to the
// user on the console and returns the answers.
#pragma once

#include "platform/stdio.hpp"
#include "ssh/auth_methods.hpp"

namespace vx::auth {

// The instruction, when not empty, is written with a line feed (the name is not shown).
// Instruction and questions are shown with control bytes escaped (escapeControls), otherwise
// as received. Echoed questions are answered through a line reader made for this
// request alone; hidden ones go through readSecret. The first read error ends the request
// and is returned unchanged. Both streams must outlive the routine.
ssh::KeyboardInteractiveCallback answerRoutine(platform::StdinFile& in,
                                               platform::OutputStream& out);

}  // namespace vx::auth
