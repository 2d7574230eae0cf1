#pragma once

#include "platform/app.h"

namespace tavelo {

// The command dispatcher: true when the call names one of the shell's commands.
bool invoke_commands(platform::Invoke& call);

}  // namespace tavelo
