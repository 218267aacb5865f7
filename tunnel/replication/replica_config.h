#pragma once
// The replica brokers of the settings file: [ReplicacaoAMQ] TOTAL and, per index n,
// NOME_n, HOST_n and PORTA_n.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ini/ini_file.h"

namespace quorvel::tunnel {

inline constexpr const char* kReplicationSection = "ReplicacaoAMQ";

// One configured replica broker.
struct TConfigServidores {
  std::string Nome;  // the name shown
  std::string Host;
  int32_t Port = 0;
  bool Confirmado = false;  // applied: the start-up pass keeps its writer up
  bool Apagar = false;      // discarded on cancel (new ones) or removed on apply
  friend bool operator==(const TConfigServidores&, const TConfigServidores&) = default;
};

// The replica key: the host, "_" and the port right-aligned in five characters ("h_ 8080").
std::string NomeReplicacao(const std::string& host, int port);
// The text two servers are compared by for duplicates: the port zero-padded to five digits.
std::string DuplicateKey(const std::string& host, int port);

// Entries with a port of 0 or less, or an empty host, are skipped.
std::vector<TConfigServidores> ReadReplicaServers(const platform::IniFile& ini);
// Writes TOTAL and the servers' keys, and deletes the keys of indexes no longer used.
void WriteReplicaServers(platform::IniFile& ini, const std::vector<TConfigServidores>& servers);

}  // namespace quorvel::tunnel
