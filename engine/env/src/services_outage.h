// What this process knows of services hosts it could not reach: once a call to a host failed
// after waiting (a time limit, no route), later calls to that host fail at once instead of
// each waiting out its own limit, until a call to it succeeds again. A lost link to the
// services then costs a run one time limit, not one per remaining request. Loopback hosts are
// never remembered: a local daemon is not behind a link, and tests talk to slow local servers.
//
// Lock-free, so that a forked child reads it safely; a child inherits what its parent knew.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::env {

struct Outage {
  std::string host;
  std::string error;  // the failure that showed it
};

// A failure of a call to `host` that took `waited`: remembered when it is a time limit
// (`timed_out`) or took a second or more (a refusal is instant on a live link).
void note_call_failed(std::string_view host, bool timed_out, std::chrono::nanoseconds waited, std::string_view error);
void note_host_reached(std::string_view host);
// The current outage of `host`, if one is remembered.
std::optional<Outage> outage_of(std::string_view host);
// The first outage remembered in this process and not ended since.
std::optional<Outage> current_outage();
// The text of an error thrown instead of a call to a host known to be out of reach.
std::string out_of_reach_text(const Outage& o);

// A run told to stop (Ctrl-C, SIGTERM) gives what it still sends to the services until `at`:
// each later call's time limit ends by then, and a call after it fails at once. The user asked
// for the end now; a slow daemon must not hold it. The earliest instant set stays.
void set_services_deadline(std::chrono::steady_clock::time_point at);
std::optional<std::chrono::steady_clock::time_point> services_deadline();
// Whether that instant has passed.
bool services_deadline_passed();
// Replaces it, later or earlier: a process's last write after a stop gets a budget of its own
// (lock-free, as the setter: a signal handler may have set the first).
void restart_services_deadline(std::chrono::steady_clock::time_point at);
// Forgets it (test programs run several runs in one process).
void clear_services_deadline();
// Whether a failed call to the services is no console news: they are known to be out of
// reach (said once, at the run's end), or the run is stopping (the user's doing).
bool services_quiet();
// The limit a call starting now may take: `limit` (none: 0), cut to the services deadline;
// nullopt once that deadline has passed.
std::optional<std::chrono::nanoseconds> limit_by_services_deadline(std::chrono::nanoseconds limit);

}  // namespace vorn::env
