/*
 * Carries messages between the vassal and a worker over a local stream socket, each framed as a
 * 4-byte length followed by the encoded payload. Sending builds the whole frame in memory and
 * writes it out in full. Receiving appends raw bytes to a buffer the caller owns and cuts one
 * frame at a time off its front, so that buffer must persist between calls on the same descriptor.
 * Two helpers at the end check a worker range and shrink it to the number of tests.
 */
#include "run/vassal_protocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace vorn::run {

namespace {

template <class Msg>
std::vector<uint8_t> frame_of(const Msg& msg) {
  // Four placeholder bytes reserve the prefix, which is filled in once the payload size is known.
  // The length excludes the prefix itself: a 10-byte payload gives a 14-byte frame with length 10.
  std::vector<uint8_t> head(4);
  MsgWriter w(std::move(head));
  w.put(msg);
  std::vector<uint8_t> out = std::move(w).take();
  check(out.size() - 4 <= UINT32_MAX, "serializing vassal channel message");
  const auto len = static_cast<uint32_t>(out.size() - 4);
  std::memcpy(out.data(), &len, 4);  // host byte order: both ends share the machine
  return out;
}

template <class Msg>
std::optional<Msg> take_frame(std::vector<uint8_t>& buf, const ChannelSettings& settings) {
  if (buf.size() < 4) return std::nullopt;
  uint32_t len;
  std::memcpy(&len, buf.data(), 4);
  // Checked before waiting for the payload, so an oversized length fails at once instead of
  // letting the buffer grow towards it.
  if (len > settings.max_frame) {
    throw ChannelBroken(fmt::format("frame of {} bytes on the vassal channel exceeds the limit of {} bytes", len,
                                    settings.max_frame));
  }
  // An incomplete frame stays in the buffer untouched, and the next call parses its length again.
  if (buf.size() - 4 < len) return std::nullopt;
  if (len > settings.warn_frame) log::warn(kLogTarget, "Large message on vassal channel: {} b", len);
  Msg msg;
  try {
    msg = decode_msg<Msg>(std::span<const uint8_t>(buf.data() + 4, len));
  } catch (const IoError&) {
    throw ChannelBroken("undecodable message on the vassal channel", std::current_exception());
  }
  // Bytes of later frames move to the front: with 10 bytes buffered and a length of 3, 7 are
  // dropped and 3 remain, too few for the next prefix.
  buf.erase(buf.begin(), buf.begin() + 4 + static_cast<std::ptrdiff_t>(len));
  return msg;
}

// Reads only while the buffer lacks a whole frame; a frame that arrived with an earlier one
// is returned without touching the socket.
template <class Msg>
std::optional<Msg> recv_frame(int fd, std::vector<uint8_t>& buf, const ChannelSettings& settings) {
  for (;;) {
    if (auto msg = take_frame<Msg>(buf, settings)) return msg;
    // NoData covers both end of stream and a drained non-blocking socket, so an empty result does
    // not tell them apart. On a blocking descriptor this call waits.
    if (recv_more(fd, buf) == RecvMore::NoData) return std::nullopt;
  }
}

}  // namespace

ChannelPair make_channel_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw io_error_from_errno(errno, "creating the vassal channel");
  ChannelPair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // Only the vassal's end stops blocking; the worker's end keeps blocking reads.
  set_nonblocking(pair.vassal.get(), true);
  return pair;
}

void set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw io_error_from_errno(errno, "reading descriptor flags");
  const int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) throw io_error_from_errno(errno, "setting descriptor flags");
}

std::vector<uint8_t> encode_frame(const Vassal2WorkerMsg& msg) { return frame_of(msg); }
std::vector<uint8_t> encode_frame(const Worker2VassalMsg& msg) { return frame_of(msg); }

void write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. A descriptor
    // that is not a socket falls back to plain write.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno, "writing to the vassal channel");
    }
    if (n == 0) throw IoError(IoErrorKind::WriteZero, "writing to the vassal channel: nothing written");
    // A send may accept only part of the bytes; the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

void send(int fd, const Vassal2WorkerMsg& msg) { write_all(fd, encode_frame(msg)); }
void send(int fd, const Worker2VassalMsg& msg) { write_all(fd, encode_frame(msg)); }

RecvMore recv_more(int fd, std::vector<uint8_t>& buf) {
  uint8_t scratch[kRecvChunk];
  for (;;) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n > 0) {
      buf.insert(buf.end(), scratch, scratch + n);
      return RecvMore::DataRead;
    }
    if (n == 0) return RecvMore::NoData;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return RecvMore::NoData;
    throw io_error_from_errno(errno, "reading the vassal channel");
  }
}

std::optional<Vassal2WorkerMsg> take_vassal2worker(std::vector<uint8_t>& buf, const ChannelSettings& settings) {
  return take_frame<Vassal2WorkerMsg>(buf, settings);
}
std::optional<Worker2VassalMsg> take_worker2vassal(std::vector<uint8_t>& buf, const ChannelSettings& settings) {
  return take_frame<Worker2VassalMsg>(buf, settings);
}

std::optional<Vassal2WorkerMsg> recv_framed(int fd, std::vector<uint8_t>& buf, const ChannelSettings& settings) {
  return recv_frame<Vassal2WorkerMsg>(fd, buf, settings);
}
std::optional<Worker2VassalMsg> recv_worker_msg(int fd, std::vector<uint8_t>& buf, const ChannelSettings& settings) {
  return recv_frame<Worker2VassalMsg>(fd, buf, settings);
}

Vassal2WorkerMsg decode_vassal2worker(std::span<const uint8_t> payload) {
  return decode_msg<Vassal2WorkerMsg>(payload);
}
Worker2VassalMsg decode_worker2vassal(std::span<const uint8_t> payload) {
  return decode_msg<Worker2VassalMsg>(payload);
}

void check_worker_range(const WorkerRange& range, const VassalInitLimits& limits) {
  // The order test comes first because the unsigned subtraction would wrap for a reversed range.
  // An empty range passes.
  if (range.end < range.first || range.end - range.first > limits.max_workers) {
    throw IoError(IoErrorKind::InvalidData, fmt::format("invalid worker range {}..{} (at most {} workers)",
                                                        range.first, range.end, limits.max_workers));
  }
}

WorkerRange forked_workers(WorkerRange range, uint64_t tests) {
  if (range.end <= range.first) return WorkerRange{range.first, range.first};
  // At least one worker is kept even without tests: 4..12 becomes 4..7 for 3 tests, 4..5 for none,
  // and stays whole for 20.
  return WorkerRange{range.first, range.first + std::min(range.size(), std::max<uint64_t>(tests, 1))};
}

}  // namespace vorn::run
