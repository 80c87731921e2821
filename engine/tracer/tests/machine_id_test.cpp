/*
 * Checks how a container id and a pod uid are extracted from the text of the control group file,
 * the mount table and the host name, and how the machine's boot id is read. The sources are
 * consulted in that order, and a later one only fills what is still missing. Most tests pass in
 * made-up text, so they do not depend on where they run; the last one compares the cached values
 * of the real machine with a fresh read. A sweep over damaged input checks that only values of a
 * plausible length are accepted.
 */
#include "tracer/machine_id.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vorn::tracer::machine_id {
namespace {

// 64 hex digits, the full length of a container id; the mount table accepts no other length.
const std::string kCid = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPodDashes = "1a2b3c4d-1111-2222-3333-444455556666";
// The same uid as kPodDashes in the spelling of systemd slice names, where a dash separates
// levels. The parser must turn it back into dashes.
const std::string kPodUnderscores = "1a2b3c4d_1111_2222_3333_444455556666";

// The three input texts come first and the two expected values last; an empty expected value means
// that nothing may be found.
struct Case {
  const char* label;
  std::string cgroup;
  std::string mountinfo;
  std::string hostname;
  std::string container;
  std::string pod;
};

TEST(ContainerAndPod, Table) {
  // Several rows sit on either side of a limit: a scope id needs at least 12 digits, so
  // 0123456789ab is taken and 0123456789a is not, while a host name must have exactly 12, so 11
  // and 13 both fail.
  const Case cases[] = {
      {"docker scope", "0::/system.slice/docker-" + kCid + ".scope\n", "", "", kCid, ""},
      {"other runtime before the last dash", "0::/system.slice/rkt-" + kCid + ".scope\n", "", "", "", ""},
      {"short scope id is enough at 12", "0::/x/crio-0123456789ab.scope\n", "", "", "0123456789ab", ""},
      {"scope id of 11 is not", "0::/x/crio-0123456789a.scope\n", "", "", "", ""},
      {"systemd pod slice",
       "0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + kPodUnderscores + ".slice\n", "", "",
       "", kPodDashes},
      {"pod segment and container segment on one line",
       "12:memory:/kubepods/besteffort/pod" + kPodDashes + "/" + kCid + "\r\n", "", "", kCid, kPodDashes},
      {"short pod uid ignored", "0::/kubepods/pod1234/\n", "", "", "", ""},
      {"first found wins",
       "1:cpu:/docker/" + kCid + "\n0::/docker/" + std::string(64, 'f') + "\n", "", "", kCid, ""},
      {"line with one colon skipped", "0/docker/" + kCid + "\n", "", "", "", ""},
      {"mount table fills what is missing", "0::/\n",
       "1 2 0:1 /var/lib/kubelet/pods/" + kPodDashes + "/volumes /x rw - ext4 /dev/sda rw\n"
       "3 4 0:2 /var/lib/docker/containers/" + kCid + "/hostname /etc/hostname rw\n",
       "", kCid, kPodDashes},
      {"mount container id must be exactly 64 hex", "", "1 2 /containers/" + kCid + "0/x\n", "", "", ""},
      {"host name of 12 hex", "", "", "abcdef012345", "abcdef012345", ""},
      {"host name of 11", "", "", "abcdef01234", "", ""},
      {"host name of 13", "", "", "abcdef0123456", "", ""},
      {"host name not hex", "", "", "build-host-1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The mount table and host name are passed as functions, so they are read only when needed;
    // the next test counts those reads.
    ContainerAndPod got =
        find_container_and_pod(c.cgroup, [&] { return c.mountinfo; }, [&] { return c.hostname; });
    EXPECT_EQ(got.container_id, c.container);
    EXPECT_EQ(got.pod_uid, c.pod);
  }
}

TEST(ContainerAndPod, BothFromTheControlGroupSkipTheMountTableAndHostName) {
  int mount_reads = 0;
  int host_reads = 0;
  ContainerAndPod got = find_container_and_pod(
      "0::/kubepods/pod" + kPodDashes + "/" + kCid + "\n",
      [&] {
        ++mount_reads;
        return std::string();
      },
      [&] {
        ++host_reads;
        return std::string("abcdef012345");
      });
  EXPECT_EQ(got.container_id, kCid);
  EXPECT_EQ(got.pod_uid, kPodDashes);
  EXPECT_EQ(mount_reads, 0);
  EXPECT_EQ(host_reads, 0);
}

// Every prefix and single-byte change of cgroup and mount texts: no harm, and only values of
// the accepted shapes.
TEST(ContainerAndPod, TruncationAndByteFlipSweep) {
  const std::string texts[] = {
      "12:memory:/kubepods/besteffort/pod" + kPodDashes + "/" + kCid + "\n0::/system.slice/docker-" + kCid + ".scope\n",
      "1 2 0:1 /var/lib/kubelet/pods/" + kPodDashes + "/volumes /x rw - ext4 /dev/sda rw\n3 4 0:2 /containers/" + kCid +
          "/hostname /etc/hostname rw\n",
  };
  // Checks only the minimum lengths, 12 for a container and 32 for a pod, because a damaged text
  // may still hold a different but well-formed id.
  auto check_shapes = [](const ContainerAndPod& got) {
    if (!got.container_id.empty()) {
      EXPECT_GE(got.container_id.size(), 12u);
    }
    if (!got.pod_uid.empty()) {
      EXPECT_GE(got.pod_uid.size(), 32u);
    }
  };
  for (const std::string& text : texts) {
    // Runs up to and including text.size(), so both the empty and the complete text are covered.
    for (size_t n = 0; n <= text.size(); ++n) {
      // Fresh results for each input: the first value found wins, so a reused object would hide
      // what the later texts produce.
      ContainerAndPod a, b;
      scan_cgroup(std::string_view(text).substr(0, n), a);
      scan_mountinfo(std::string_view(text).substr(0, n), b);
      check_shapes(a);
      check_shapes(b);
    }
    for (size_t i = 0; i < text.size(); ++i) {
      std::string flipped = text;
      // Changes two bits of the byte, which breaks digits and separators alike: 'a' (0x61) becomes
      // '@' (0x40), and '/' (0x2f) becomes the control byte 0x0e.
      flipped[i] = static_cast<char>(flipped[i] ^ 0x21);
      ContainerAndPod a, b;
      scan_cgroup(flipped, a);
      scan_mountinfo(flipped, b);
      check_shapes(a);
      check_shapes(b);
    }
  }
}

TEST(BootId, TrimmedAndEmptyWhenUnreadable) {
  auto dir = std::filesystem::temp_directory_path() / ("vorn-bootid-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "proc/sys/kernel/random");
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read.
  std::ofstream(dir / "proc/sys/kernel/random/boot_id") << "d3b07384-d113-4ec8-98c4-b3f5a3e2c0c1\n";
  infra::SysRoots roots{(dir / "proc").string(), (dir / "sys").string()};
  EXPECT_EQ(read_boot_id(roots), "d3b07384-d113-4ec8-98c4-b3f5a3e2c0c1");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(read_boot_id(roots), "");
}

TEST(Identity, ThisMachineIsComputedOnceAndShared) {
  EXPECT_EQ(boot_id().size(), 36u);  // Linux always has a boot id
  // Equal addresses show that both calls return the same stored string and not two equal copies.
  EXPECT_EQ(&boot_id(), &boot_id());
  EXPECT_EQ(container_id(), read_container_and_pod().container_id);
  EXPECT_EQ(pod_uid(), read_container_and_pod().pod_uid);
}

}  // namespace
}  // namespace vorn::tracer::machine_id
