/*
 * Identifies the current boot, container and pod from Linux's /proc text and the host name. The
 * three public accessors share one cached result, filled by the first call to whichever comes
 * first. For container and pod, the cgroup file is scanned first, then the mount table if
 * something is still unknown, and the host name last, for the container id alone. The scans fill
 * one shared result in which the first value found stays, so the order of the sources is their
 * priority.
 */
#include "tracer/machine_id.h"

#include <unistd.h>

#include <climits>

#include "base/error.h"
#include "base/file_io.h"
#include "base/utf8.h"

namespace vorn::tracer::machine_id {

namespace {

struct Identity {
  std::string boot_id;
  std::string container_id;
  std::string pod_uid;
};

// Initialisation of the local static runs once even when threads race here. Whatever was
// unreadable then stays empty for the life of the process, and a forked child inherits the values.
const Identity& identity() {
  static const Identity id = [] {
    Identity i;
    i.boot_id = read_boot_id();
    ContainerAndPod cp = read_container_and_pod();
    i.container_id = std::move(cp.container_id);
    i.pod_uid = std::move(cp.pod_uid);
    return i;
  }();
  return id;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

bool is_container_id(std::string_view s) { return s.size() == 64 && all_hex(s); }

// The minimum of 32 is a UUID's hex digits without separators; the dashed form has 36 characters.
bool is_pod_uid(std::string_view s) {
  if (s.size() < 32) return false;
  for (char c : s)
    if (!is_hex(c) && c != '-' && c != '_') return false;
  return true;
}

// Slice names carry the uid with '_' because systemd reads '-' as a level separator; turning it
// back makes both spellings give the same uid.
void set_pod(ContainerAndPod& out, std::string_view uid) {
  if (!out.pod_uid.empty()) return;
  out.pod_uid = std::string(uid);
  for (char& c : out.pod_uid)
    if (c == '_') c = '-';
}

void set_container(ContainerAndPod& out, std::string_view id) {
  if (out.container_id.empty()) out.container_id = std::string(id);
}

// "<runtime>-<hex id>.scope" of the runtimes that name their scopes that way.
bool scope_container(std::string_view segment, ContainerAndPod& out) {
  if (segment.size() < 6 || !segment.ends_with(".scope")) return false;
  std::string_view body = segment.substr(0, segment.size() - 6);
  // Splitting at the last dash keeps runtimes with a dash whole: "cri-containerd-<id>" gives
  // "cri-containerd" and the id.
  size_t dash = body.rfind('-');
  if (dash == std::string_view::npos) return false;
  std::string_view runtime = body.substr(0, dash);
  std::string_view tail = body.substr(dash + 1);
  if (tail.size() < 12 || !all_hex(tail)) return false;
  if (runtime != "crio" && runtime != "cri-containerd" && runtime != "docker" && runtime != "libpod") return false;
  set_container(out, tail);
  return true;
}

void scan_segment(std::string_view seg, ContainerAndPod& out) {
  if (!scope_container(seg, out) && seg.ends_with(".slice")) {
    std::string_view body = seg.substr(0, seg.size() - 6);
    // The last "pod" is wanted, since "kubepods-burstable-pod<uid>" has an earlier one. For plain
    // "kubepods" the tail is just "s", which the uid check rejects.
    size_t pod = body.rfind("pod");
    if (pod != std::string_view::npos && is_pod_uid(body.substr(pod + 3))) set_pod(out, body.substr(pod + 3));
  }
  if (seg.starts_with("pod") && is_pod_uid(seg.substr(3))) set_pod(out, seg.substr(3));
  if (is_container_id(seg)) set_container(out, seg);
}

// The path component right after the first `marker` in `field`.
std::string_view component_after(std::string_view field, std::string_view marker) {
  size_t at = field.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = field.substr(at + marker.size());
  return rest.substr(0, rest.find('/'));
}

// A file that can't be read counts as empty text, in which the scans find nothing; exceptions
// other than IoError still propagate.
std::string read_or_empty(const std::string& path) {
  try {
    return vorn::read_file(path);
  } catch (const IoError&) {
    return {};
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

const std::string& boot_id() { return identity().boot_id; }
const std::string& container_id() { return identity().container_id; }
const std::string& pod_uid() { return identity().pod_uid; }

std::string read_boot_id(const infra::SysRoots& roots) {
  std::string text = read_or_empty(roots.proc + "/sys/kernel/random/boot_id");
  return std::string(infra::trim_space(text));
}

void scan_cgroup(std::string_view text, ContainerAndPod& out) {
  for (std::string_view line; !out.complete() && infra::next_line(text, line);) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t c1 = line.find(':');
    // Only the first two colons separate fields, so a path with colons of its own stays whole:
    // "0::/a:b" gives "/a:b".
    size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view path = line.substr(c2 + 1);
    while (!path.empty()) {
      size_t slash = path.find('/');
      std::string_view seg = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (!seg.empty()) scan_segment(seg, out);
    }
  }
}

void scan_mountinfo(std::string_view text, ContainerAndPod& out) {
  size_t i = 0;
  while (i < text.size() && !out.complete()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    std::string_view field = text.substr(start, i - start);
    if (field.empty()) continue;
    std::string_view pod = component_after(field, "/pods/");
    if (!pod.empty() && is_pod_uid(pod)) set_pod(out, pod);
    std::string_view cid = component_after(field, "/containers/");
    // The full 64 digits are required because kubelet paths also have "/containers/<name>/", where
    // the component is a plain name.
    if (is_container_id(cid)) set_container(out, cid);
  }
}

// The mount table and host name come as callables so that they are read only when the earlier
// sources leave a gap.
ContainerAndPod find_container_and_pod(std::string_view cgroup, const std::function<std::string()>& mountinfo,
                                       const std::function<std::string()>& hostname) {
  ContainerAndPod out;
  scan_cgroup(cgroup, out);
  if (!out.complete()) scan_mountinfo(mountinfo(), out);
  if (out.container_id.empty()) {
    std::string host = hostname();
    // Docker's default host name is the first 12 digits of the container id, so here the id may be
    // that short form.
    if (host.size() == 12 && all_hex(host) && utf8_valid(host)) out.container_id = host;
  }
  return out;
}

ContainerAndPod read_container_and_pod(const infra::SysRoots& roots) {
  return find_container_and_pod(
      read_or_empty(roots.proc + "/self/cgroup"), [&] { return read_or_empty(roots.proc + "/self/mountinfo"); },
      [] {
        // Zero-filled and passed one byte short, so the text stays terminated even if a long name
        // is cut.
        char buf[HOST_NAME_MAX + 1] = {};
        if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
        return std::string(buf);
      });
}

}  // namespace vorn::tracer::machine_id
