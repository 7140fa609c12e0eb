// The scope of "one instance": the current user and login session, as text fit for a socket name.
#pragma once
#include <string>

namespace qm::platform {

// "<uid>.<session>": the login session of this process (logind), else the kernel audit session,
// else the boot id. Two launches by the same user in the same session get the same text.
std::string instanceScope();

}  // namespace qm::platform
