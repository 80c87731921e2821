/*
 * Keeps unreachable hosts in a lock-free linked list and the stop deadline in one atomic integer.
 * Reported failures and successes set and clear an entry's flag; entries stay in the list, so
 * readers walk it and copy its strings without a lock. Callers ask for an outage before a call and
 * pass their time limit through the deadline to learn how long the call may take.
 */
#include "env/services_outage.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace vorn::env {

namespace {

// A push-only list: entries are never freed, and a host has one entry for the process's life.
struct Entry {
  // Both strings are complete before the entry is published and do not change afterwards; only
  // `down` does.
  std::string host;
  std::string error;
  std::atomic<bool> down{false};
  Entry* next = nullptr;
};

std::atomic<Entry*> g_head{nullptr};

bool loopback(std::string_view host) {
  // An IPv6 host may come in URL form: "[::1]" is compared as "::1".
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

Entry* find(std::string_view host) {
  // Acquire pairs with the release in the exchange that published the entry, so its fields are
  // seen complete.
  for (Entry* e = g_head.load(std::memory_order_acquire); e != nullptr; e = e->next)
    if (e->host == host) return e;
  return nullptr;
}

}  // namespace

void note_call_failed(std::string_view host, bool timed_out, std::chrono::nanoseconds waited, std::string_view error) {
  // A refusal after 20 ms is ignored, a failure after 1 s is remembered, and so is a time-out of
  // any length.
  if (host.empty() || loopback(host) || !(timed_out || waited >= std::chrono::seconds(1))) return;
  if (Entry* e = find(host)) {
    // The error of an entry already down is left alone: readers may hold it.
    e->down.store(true, std::memory_order_release);
    return;
  }
  auto* fresh = new Entry{std::string(host), std::string(error), {}, nullptr};
  // Relaxed is enough, as no other thread can see the entry before the exchange below.
  fresh->down.store(true, std::memory_order_relaxed);
  Entry* head = g_head.load(std::memory_order_acquire);
  do {
    // Another thread may have added the host meanwhile.
    for (Entry* e = head; e != nullptr; e = e->next) {
      if (e->host == host) {
        e->down.store(true, std::memory_order_release);
        delete fresh;
        return;
      }
    }
    // A failed exchange reloads `head`, and the next round searches the list again before linking;
    // this keeps one entry per host.
    fresh->next = head;
  } while (!g_head.compare_exchange_weak(head, fresh, std::memory_order_acq_rel, std::memory_order_acquire));
}

void note_host_reached(std::string_view host) {
  if (Entry* e = find(host)) e->down.store(false, std::memory_order_release);
}

std::optional<Outage> outage_of(std::string_view host) {
  const Entry* e = find(host);
  if (e == nullptr || !e->down.load(std::memory_order_acquire)) return std::nullopt;
  return Outage{e->host, e->error};
}

std::optional<Outage> current_outage() {
  // The list is newest first; the first outage is the one that explains the rest.
  const Entry* first = nullptr;
  // Runs to the end instead of stopping at a match: with A added before B and both down, the walk
  // meets B, then A, and returns A.
  for (const Entry* e = g_head.load(std::memory_order_acquire); e != nullptr; e = e->next)
    if (e->down.load(std::memory_order_acquire)) first = e;
  if (first == nullptr) return std::nullopt;
  return Outage{first->host, first->error};
}

std::string out_of_reach_text(const Outage& o) {
  return fmt::format("{} is out of reach (an earlier call failed: {})", o.host, o.error);
}

namespace {
// Nanoseconds of the steady clock's epoch; 0 when none is set.
std::atomic<int64_t> g_deadline_ns{0};
}  // namespace

void set_services_deadline(std::chrono::steady_clock::time_point at) {
  // At least 1, since 0 stands for no deadline.
  const int64_t ns = std::max<int64_t>(1, at.time_since_epoch().count());
  int64_t cur = g_deadline_ns.load(std::memory_order_acquire);
  // With 500 stored, 700 ends the loop at once and 300 replaces it. A failed exchange reloads
  // `cur`, so an earlier instant set meanwhile wins.
  while ((cur == 0 || ns < cur) && !g_deadline_ns.compare_exchange_weak(cur, ns, std::memory_order_acq_rel)) {
  }
}

void restart_services_deadline(std::chrono::steady_clock::time_point at) {
  g_deadline_ns.store(std::max<int64_t>(1, at.time_since_epoch().count()), std::memory_order_release);
}

void clear_services_deadline() { g_deadline_ns.store(0, std::memory_order_release); }

std::optional<std::chrono::steady_clock::time_point> services_deadline() {
  const int64_t ns = g_deadline_ns.load(std::memory_order_acquire);
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ns));
}

bool services_deadline_passed() {
  const auto at = services_deadline();
  return at && std::chrono::steady_clock::now() >= *at;
}

bool services_quiet() { return services_deadline().has_value() || current_outage().has_value(); }

std::optional<std::chrono::nanoseconds> limit_by_services_deadline(std::chrono::nanoseconds limit) {
  const auto at = services_deadline();
  if (!at) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*at - std::chrono::steady_clock::now());
  if (left <= std::chrono::nanoseconds(0)) return std::nullopt;
  // With 3 s left, a limit of 10 s becomes 3 s, 2 s stays, and 0 (no limit) becomes 3 s.
  return limit.count() > 0 ? std::min(limit, left) : left;
}

}  // namespace vorn::env
