// The shell's side of the owner's consent: the forwarder numbers each question that a tool
// call sends over the consent channel, keeps its reply slot in the pending table and shows it
// to the front end as "qavo-consent" {id, summary, tool}; `consent_reply` answers it. The
// settings commands of the owner (consent mode, deny switch, keep running, project folders)
// live here too.
#pragma once

#include "runtime/clock.hpp"
#include "core/session/consent_policy.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qv::desktop {

class AppState;
class PendingConsents;

// Runs until every sending end of the channel is gone. A question is removed from the table
// when it is answered or when `wait` has passed (its tool call has given up by then).
boost::asio::awaitable<void> consent_forwarder(session::ConsentReceiver questions,
                                               std::shared_ptr<PendingConsents> pending,
                                               runtime::Clock::duration wait);

// The set-up step's share: makes the consent channel, keeps its sending end in the state's
// ConsentPolicy and starts the forwarder on the runtime. Call once, with the runtime running.
void start_consent_forwarding(const std::shared_ptr<AppState>& state);

} // namespace qv::desktop
