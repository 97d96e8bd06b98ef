// media_probe: what the end-to-end tests need to show that voice gets
// through, and how it travels.
//   tone FILE HZ SECONDS [RATE]  writes a sine of HZ as a 16-bit mono WAV of
//                            RATE (default 8000) samples a second
//   heard FILE WANT OWN      whether the WAV FILE holds WANT Hz (dominant within
//                            2 %) in most of its half-second windows, and OWN in none
//   sniff SECONDS SIP_PORT   watches UDP on loopback (a packet socket: root
//                            only) for G.711 u-law RTP packets to or from the
//                            media ports that the SDP through SIP_PORT names,
//                            and prints how many it saw and how many of their
//                            payload bytes repeat 8 bytes later, as the
//                            samples of a 1 kHz or 2 kHz sine at 8 kHz do and
//                            ciphertext does not
// Exits 0 when it did what it was asked and the check holds, 1 when a check
// fails, 2 for a bad command line.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/exit_status.h"

namespace {

void put(std::string *bytes, uint32_t number, int count) {
  for (int i = 0; i < count; ++i) *bytes += static_cast<char>(number >> (8 * i) & 0xff);
}

int tone(const char *path, double hz, double seconds, uint32_t rate) {
  const auto samples = static_cast<uint32_t>(seconds * rate);
  std::string bytes = "RIFF";
  put(&bytes, 36 + samples * 2, 4);
  bytes += "WAVEfmt ";
  put(&bytes, 16, 4);         // the format's size
  put(&bytes, 1, 2);          // PCM
  put(&bytes, 1, 2);          // channels
  put(&bytes, rate, 4);       // samples a second
  put(&bytes, rate * 2, 4);   // bytes a second
  put(&bytes, 2, 2);          // bytes a frame
  put(&bytes, 16, 2);         // bits a sample
  bytes += "data";
  put(&bytes, samples * 2, 4);
  for (uint32_t i = 0; i < samples; ++i) {
    const double value = 0.5 * 32767 * std::sin(2 * M_PI * hz * i / rate);
    put(&bytes, static_cast<uint32_t>(static_cast<int16_t>(std::lround(value))) & 0xffff, 2);
  }
  std::ofstream(path, std::ios::binary) << bytes;
  return EXIT_SUCCESS;
}

// The 16-bit mono samples of a WAV file, from its data chunk.
std::vector<int16_t> samples_of(const char *path, int *rate) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  const auto u = [&bytes](size_t at, int count) {
    uint32_t number = 0;
    for (int i = count - 1; i >= 0; --i) number = number << 8 | static_cast<unsigned char>(bytes[at + i]);
    return number;
  };
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u(at + 4, 4);
    if (bytes.compare(at, 4, "fmt ") == 0) *rate = static_cast<int>(u(at + 12, 4));
    if (bytes.compare(at, 4, "data") == 0) {
      for (size_t i = at + 8; i + 1 < bytes.size() && i < at + 8 + size; i += 2) {
        samples.push_back(static_cast<int16_t>(u(i, 2)));
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

// The power of `hz` in the window (Goertzel).
double power(const int16_t *window, size_t length, double hz, int rate) {
  const double coefficient = 2 * std::cos(2 * M_PI * hz / rate);
  double previous = 0, before = 0;
  for (size_t i = 0; i < length; ++i) {
    const double next = window[i] + coefficient * previous - before;
    before = previous;
    previous = next;
  }
  return previous * previous + before * before - coefficient * previous * before;
}

int heard(const char *path, double want, double own) {
  int rate = 0;
  const std::vector<int16_t> samples = samples_of(path, &rate);
  if (rate <= 0) {
    std::fprintf(stderr, "media_probe: %s is no WAV file\n", path);
    return EXIT_FAILURE;
  }
  const size_t window = static_cast<size_t>(rate / 2);
  size_t windows = 0, wanted = 0, owned = 0;
  for (size_t at = 0; at + window <= samples.size(); at += window, ++windows) {
    double best = 0, best_hz = 0;
    for (double hz = 100; hz < rate / 2.0; hz += 5) {
      const double p = power(&samples[at], window, hz, rate);
      if (p > best) best = p, best_hz = hz;
    }
    if (std::fabs(best_hz - want) <= want * 0.02) ++wanted;
    if (std::fabs(best_hz - own) <= own * 0.02) ++owned;
  }
  std::printf("%s: %zu of %zu half-seconds at %.0f Hz, %zu at %.0f Hz\n", path, wanted, windows, want, owned, own);
  return windows > 0 && wanted * 4 >= windows * 3 && owned == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

double now() {
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9;
}

// The media ports that SDP in a SIP message names ("m=audio PORT ...").
void add_media_ports(const unsigned char *payload, size_t length, std::set<unsigned> *ports) {
  const std::string text(reinterpret_cast<const char *>(payload), length);
  for (size_t at = text.find("m=audio "); at != std::string::npos; at = text.find("m=audio ", at + 1)) {
    ports->insert(static_cast<unsigned>(std::strtoul(text.c_str() + at + 8, nullptr, 10)));
  }
}

int sniff(double seconds, unsigned sip_port) {
  const int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (fd < 0) {
    std::perror("media_probe: packet socket");
    return EXIT_FAILURE;
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_IP);
  address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    std::perror("media_probe: bind to lo");
    return EXIT_FAILURE;
  }
  // Ready: the test starts the call only after this line.
  std::printf("sniffing\n");
  std::fflush(stdout);
  size_t packets = 0, bytes = 0, repeating = 0;
  std::set<unsigned> media_ports;
  unsigned char packet[65536];
  const double end = now() + seconds;
  for (double left = seconds; left > 0; left = end - now()) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    sockaddr_ll from{};
    socklen_t from_length = sizeof from;
    const ssize_t length = recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
    // Loopback shows each packet twice, going out and coming in.
    if (length < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)) || from.sll_pkttype == PACKET_OUTGOING) continue;
    const auto *ip = reinterpret_cast<const iphdr *>(packet);
    if (ip->protocol != IPPROTO_UDP) continue;
    const auto *udp = reinterpret_cast<const udphdr *>(packet + ip->ihl * 4);
    const unsigned source = ntohs(udp->source), destination = ntohs(udp->dest);
    const unsigned char *rtp = packet + ip->ihl * 4 + sizeof(udphdr);
    const ssize_t rtp_length = length - (rtp - packet);
    if (source == sip_port || destination == sip_port) {
      add_media_ports(rtp, static_cast<size_t>(rtp_length), &media_ports);
      continue;
    }
    // Other tests' calls may be on loopback too.
    if (media_ports.count(source) == 0 && media_ports.count(destination) == 0) continue;
    // RTP version 2, no padding, extension or CSRCs, payload type 0 (PCMU).
    if (rtp_length < 12 + 16 || rtp[0] != 0x80 || (rtp[1] & 0x7f) != 0) continue;
    ++packets;
    for (ssize_t i = 12; i + 8 < rtp_length; ++i, ++bytes) repeating += rtp[i] == rtp[i + 8];
  }
  close(fd);
  std::printf("%zu packets, %zu %% of payload bytes repeating, %zu media ports\n", packets,
              bytes ? repeating * 100 / bytes : 0, media_ports.size());
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "tone" && (argc == 5 || argc == 6)) {
    const long rate = argc == 6 ? std::atol(argv[5]) : 8000;
    if (rate >= 8000 && rate <= 48000)
      return tone(argv[2], std::atof(argv[3]), std::atof(argv[4]), static_cast<uint32_t>(rate));
  }
  if (command == "heard" && argc == 5) return heard(argv[2], std::atof(argv[3]), std::atof(argv[4]));
  if (command == "sniff" && argc == 4) return sniff(std::atof(argv[2]), static_cast<unsigned>(std::atoi(argv[3])));
  std::fprintf(stderr,
               "usage: media_probe tone FILE HZ SECONDS [RATE] | heard FILE WANT_HZ OWN_HZ | sniff SECONDS SIP_PORT\n");
  return SIPCALL_EXIT_USAGE;
}
