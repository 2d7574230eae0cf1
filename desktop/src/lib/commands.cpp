#include "lib/commands.h"

namespace tavelo {

// No command is served yet; the bridge answers unknown names itself.
bool invoke_commands(platform::Invoke&) { return false; }

}  // namespace tavelo
