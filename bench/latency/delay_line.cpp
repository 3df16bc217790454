// A delayed link between this network namespace and another, for kernels without tc netem: two
// TUN devices, HOST_IF here and NS_IF inside NETNS, and every packet that leaves one is handed to
// the other DELAY_MS later, in order. A round trip over the link takes twice DELAY_MS.
//
//   delay_line NETNS HOST_IF NS_IF DELAY_MS
//
// Prints "ready" once both devices exist; the caller then gives them addresses and brings them
// up. Runs until SIGINT or SIGTERM, or until the process that started it ends; the devices go
// away with the process.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stop = 0;

int open_tun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Packet {
  Clock::time_point due;
  std::vector<char> bytes;
};

// One direction of the link.
struct Lane {
  int from;
  int to;
  std::deque<Packet> queue;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: delay_line NETNS HOST_IF NS_IF DELAY_MS\n");
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const std::string netns = argv[1];
  const auto delay = std::chrono::milliseconds(std::stoi(argv[4]));

  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int away = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0 || away < 0) {
    std::fprintf(stderr, "delay_line: cannot open the namespace %s\n", netns.c_str());
    return 1;
  }
  const int host = open_tun(argv[2]);
  int inside = -1;
  if (host >= 0 && ::setns(away, CLONE_NEWNET) == 0) {
    inside = open_tun(argv[3]);
    if (::setns(home, CLONE_NEWNET) != 0) return 1;
  }
  if (host < 0 || inside < 0) {
    std::fprintf(stderr, "delay_line: cannot make the TUN devices: %s\n", std::strerror(errno));
    return 1;
  }

  struct sigaction on_signal {};
  on_signal.sa_handler = [](int) { stop = 1; };
  ::sigaction(SIGINT, &on_signal, nullptr);
  ::sigaction(SIGTERM, &on_signal, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  Lane lanes[2] = {{host, inside, {}}, {inside, host, {}}};
  std::vector<char> buffer(65536);
  while (stop == 0) {
    // Wait for a packet, or until the next one is due.
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    for (const Lane& lane : lanes) {
      if (!lane.queue.empty() && lane.queue.front().due < next) next = lane.queue.front().due;
    }
    const auto wait = std::max(Clock::duration::zero(), next - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                     static_cast<long>(ns % 1'000'000'000)};
    pollfd fds[2] = {{host, POLLIN, 0}, {inside, POLLIN, 0}};
    if (::ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) return 1;

    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(lanes[i].from, buffer.data(), buffer.size());
      if (n > 0) {
        lanes[i].queue.push_back(
            {Clock::now() + delay, std::vector<char>(buffer.begin(), buffer.begin() + n)});
      }
    }
    const auto now = Clock::now();
    for (Lane& lane : lanes) {
      while (!lane.queue.empty() && lane.queue.front().due <= now) {
        const Packet& p = lane.queue.front();
        // A packet the other side cannot take (its device is not up yet) is dropped, as on a wire.
        (void)::write(lane.to, p.bytes.data(), p.bytes.size());
        lane.queue.pop_front();
      }
    }
  }
  return 0;
}
