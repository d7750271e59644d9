// Where the device session's reports go: one text line per call, from the session's task. The
// desktop shell's `start` command makes it and routes each line by its prefix ("status:",
// "member:", "chat:" ...) to the front end; a line without a known prefix is a log line.
#pragma once

#include <functional>
#include <string>

namespace qv::session {

// Called with an owned line; returns nothing and must not fail.
using StatusSink = std::function<void(std::string line)>;

} // namespace qv::session
