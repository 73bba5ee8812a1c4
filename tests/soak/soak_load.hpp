#pragma once

// The soak's load, run inside the sandbox as the owner: idle connections held
// open, request clients over HTTP/1.1 and HTTP/2 and Core start and stop
// cycles, all at once for a fixed time. Each client is a process of its own;
// their reports cross back to the driver as one encoded string.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velora::soak {

struct LoadPlan {
  std::chrono::seconds duration{120};
  int idle_connections = 2000;
  // Request clients per protocol, each on a connection of its own per request.
  int request_clients = 2;
  std::string core_address;  // a socket the owner listens on
  std::string core_digest;   // what ping expects
};

struct ClientReport {
  std::string name;
  long requests = 0;
  long unexpected = 0;  // an answer, but not the one expected
  long transport = 0;   // no complete answer
  long max_us = 0;
  long over_100ms = 0;  // answers that took longer than 100 ms
  long total_us = 0;
  std::string first_problem;

  // Takes in another report of the same client, as a later round's.
  void add(const ClientReport& more);
};

struct IdleReport {
  long wanted = 0;
  long connected = 0;
  long open_at_end = 0;  // not closed by the service while held
  std::string first_problem;
};

struct LoadReport {
  IdleReport idle;
  std::vector<ClientReport> clients;
  std::string failure;  // the load itself could not run as planned
};

// Forks the idle holder and the clients, waits for them all and returns
// their reports, encoded. Runs inside the sandbox as the owner.
std::string run_load(const LoadPlan& plan);
LoadReport decode_load(std::string_view bytes);

// One request client's work alone, for the warm-up and the final check:
// `rounds` rounds of each request kind over the protocol.
ClientReport request_rounds(bool http2, const LoadPlan& plan, int rounds);
// One start, logs and stop cycle over the protocol.
ClientReport one_cycle(bool http2, const LoadPlan& plan, long number);

std::string encode(const ClientReport& report);
ClientReport decode_client(std::string_view bytes);

}  // namespace velora::soak
